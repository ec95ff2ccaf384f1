/*
 * Keeps named values in memory and mirrors them to an XML file. open() empties the set, gets the
 * bytes from readfile() and parses them; a later change reaches propertyChanged(), which sets
 * pending and starts the timer that ends in save(). open() and save() both hold the property set's
 * own lock. save() fails until open() has given it a location.
 */
#include "framewright_settings.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// False makes value names case-sensitive, so "Scale" and "scale" are two entries.
framewright_settings::framewright_settings() : juce::PropertySet(false)
{
}

framewright_settings::~framewright_settings()
{
    // A change less than 3 s old is still waiting for the timer and would be lost here.
    if (pending)
        save();
}

framewright_settings::found framewright_settings::readfile(const std::string& path, std::string& text)
{
    text.clear();
    // Without O_NONBLOCK, opening a FIFO waits for a writer; fstat on the opened descriptor
    // then tells what was opened, with no window for the path to change in between.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? found::absent : found::refused;

    found result = found::refused;
    struct stat st = {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= max_bytes)
    {
        // One byte more than allowed tells a file that grew after fstat.
        text.resize((size_t) max_bytes + 1);
        size_t got = 0;
        bool failed = false;
        while (got < text.size())
        {
            // read() may deliver less than asked, so the loop goes on until end of file, a full
            // buffer or an error; a signal (EINTR) only repeats the call.
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n > 0)
                got += (size_t) n;
            else if (n == 0)
                break;
            else if (errno != EINTR)
            {
                failed = true;
                break;
            }
        }
        if (! failed && got <= (size_t) max_bytes)
        {
            text.resize(got);
            result = found::read;
        }
        else
            text.clear();
    }
    ::close(fd);
    return result;
}

void framewright_settings::open(const juce::File& where)
{
    const juce::ScopedLock sl(getLock());
    location = where;
    clear();
    pending = false;

    std::string text;
    state = readfile(where.getFullPathName().toStdString(), text);
    if (state != found::read)
        return;

    auto doc = juce::parseXMLIfTagMatches(juce::String::fromUTF8(text.data(), (int) text.size()), "PROPERTIES");
    if (doc == nullptr)
        return;
    // Filled in directly, not through setValue(), so loading does not call propertyChanged() and
    // schedule a write.
    auto& values = getAllProperties();
    for (auto* e : doc->getChildWithTagNameIterator("VALUE"))
    {
        const auto name = e->getStringAttribute("name");
        if (name.isNotEmpty())
            values.set(name, e->getFirstChildElement() != nullptr
                                 ? e->getFirstChildElement()->toString(
                                       juce::XmlElement::TextFormat().singleLine().withoutHeader())
                                 : e->getStringAttribute("val"));
    }
}

bool framewright_settings::save()
{
    const juce::ScopedLock sl(getLock());
    // Stopped even if the write then fails: pending stays set, and the next change or the
    // destructor tries again.
    stopTimer();
    if (location == juce::File() || location.isDirectory() || ! location.getParentDirectory().createDirectory())
        return false;

    juce::XmlElement doc("PROPERTIES");
    const auto& values = getAllProperties();
    for (int i = 0; i < values.size(); ++i)
    {
        auto* e = doc.createNewChildElement("VALUE");
        e->setAttribute("name", values.getAllKeys()[i]);
        e->setAttribute("val", values.getAllValues()[i]);
    }
    // Written to a temporary beside it and renamed over it, so a reader never sees half a file.
    if (! doc.writeTo(location, {}))
        return false;
    pending = false;
    state = found::read;
    return true;
}

void framewright_settings::propertyChanged()
{
    pending = true;
    // Restarts a countdown already running, so a burst of changes is written once, 3 s after the
    // last.
    startTimer(3000);
}

void framewright_settings::timerCallback()
{
    save();
}
