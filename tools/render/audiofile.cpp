/*
 * Reads and writes audio files through libsndfile, with buffers of its own between the library and
 * the file descriptor, and converts samples between interleaved and per-channel form. Reader and
 * writer each give libsndfile a table of callbacks whose user pointer is a bufferedfile, which
 * holds the position, the length and any system error. Output grows in a hidden temporary file;
 * commit closes, flushes and renames it, while discard, which the destructor also runs, deletes
 * it. A fixed table of temporaries lets a signal handler delete them too. The remaining functions
 * choose output formats, recognise audio files by extension and clear away old temporaries.
 */
#include "audiofile.h"

#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>

namespace fernhollowrender
{
namespace
{
std::string quoted(const std::string& path)
{
    return "'" + path + "'";
}

// Temporary files still being written, removed if the program is stopped by a signal. Fixed
// storage, so the signal handler only reads plain memory and calls unlink.
constexpr int maxpending = 8;
char pending[maxpending][PATH_MAX];
// Nonzero while the path in the same slot is to be unlinked. sig_atomic_t is the type a handler
// may read while normal code writes it.
volatile sig_atomic_t pendingused[maxpending];

void onsignal(int signal)
{
    for (int i = 0; i < maxpending; ++i)
        if (pendingused[i])
            unlink(pending[i]);
    // _exit runs no destructors or exit handlers, which could not be called from a signal handler.
    // The status follows the shell's convention: SIGINT, number 2, gives 130.
    _exit(128 + signal);
}

// Runs on the first remember, so a program that only reads audio keeps its signal handling as it
// was. Later calls return at once.
void installcleanup()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    struct sigaction action
    {
    };
    action.sa_handler = onsignal;
    sigemptyset(&action.sa_mask);
    for (const int s : { SIGINT, SIGTERM, SIGHUP, SIGPIPE })
        sigaction(s, &action, nullptr);
}

// Takes the first free slot and returns its index, or -1 when all slots are in use or the path
// with its terminator does not fit. With -1 the file is still written, but a signal leaves it
// behind.
int remember(const std::string& path)
{
    installcleanup();
    for (int i = 0; i < maxpending; ++i)
    {
        if (! pendingused[i] && path.size() < PATH_MAX)
        {
            // The path is copied before the flag is set, because the handler unlinks whatever a
            // flagged slot contains.
            std::strcpy(pending[i], path.c_str());
            pendingused[i] = 1;
            return i;
        }
    }
    return -1;
}

// Frees the slot by path, so callers need not keep the index from remember. A path that was never
// stored changes nothing.
void forget(const std::string& path)
{
    for (int i = 0; i < maxpending; ++i)
        if (pendingused[i] && path == pending[i])
            pendingused[i] = 0;
}

std::string lowercaseextension(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    const auto dot = path.find_last_of('.');
    // A dot before the last slash belongs to a folder: "a.b/take" has no extension, while
    // "a.b/take.WAV" gives "wav".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    std::string extension = path.substr(dot + 1);
    // tolower is undefined for negative values, and a plain char may be negative for non-ASCII
    // bytes, hence the unsigned char.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return (char) std::tolower(c); });
    return extension;
}

// libsndfile's seek on a file of ours that keeps its own position and length.
template <typename bufferedfile>
sf_count_t seekto(bufferedfile& f, sf_count_t offset, int whence)
{
    // Any whence other than SEEK_CUR and SEEK_END counts from the start. With a length of 1000, an
    // offset of -100 from SEEK_END gives 900. A target before the start returns -1 and leaves the
    // position alone; one past the end is accepted.
    const sf_count_t from = whence == SEEK_CUR ? f.position : whence == SEEK_END ? f.length : 0;
    if (from + offset < 0)
        return -1;
    f.position = from + offset;
    return f.position;
}

// Asks libsndfile whether a container and encoding go together. The rate is a fixed one for the
// probe, so the answer says nothing about the rate of the real file.
bool valid(int format, int channels)
{
    SF_INFO probe{};
    probe.format = format;
    probe.channels = channels;
    probe.samplerate = 48000;
    return sf_format_check(&probe) != 0;
}
}

//==============================================================================

namespace
{
// Large enough that a system call moves many blocks, small enough that the buffer stays in
// the core's own cache while libsndfile converts from it: at 1 MB every byte went out to the
// shared cache and back, and a 12-file batch ran about a tenth slower, two at once more so.
constexpr size_t inputbuffersize = 64 << 10;

audioreader::bufferedfile& inputof(void* user)
{
    return *static_cast<audioreader::bufferedfile*>(user);
}

// The entries are positional and must stay in libsndfile's order: length, seek, read, write, tell.
// Writing reports 0 bytes because this side only reads.
SF_VIRTUAL_IO bufferedinput{
    [](void* user) -> sf_count_t { return inputof(user).length; },
    [](sf_count_t offset, int whence, void* user) -> sf_count_t { return seekto(inputof(user), offset, whence); },
    [](void* data, sf_count_t count, void* user) -> sf_count_t { return inputof(user).read(data, count); },
    [](const void*, sf_count_t, void*) -> sf_count_t { return 0; },
    [](void* user) -> sf_count_t { return inputof(user).position; },
};
}

// Serves bytes from the buffer while position lies inside it, and otherwise refills the buffer or
// reads directly. If 10000 bytes are buffered and 100000 are wanted, the first round copies 10000
// and the remaining 90000, more than the 65536 of the buffer, go straight to the caller. Returns
// fewer bytes than asked at the end of the file or on an error, and only error tells the two
// apart.
sf_count_t audioreader::bufferedfile::read(void* data, sf_count_t count) noexcept
{
    auto* bytes = static_cast<char*>(data);
    sf_count_t done = 0;
    while (done < count)
    {
        const sf_count_t end = start + (sf_count_t) buffer.size();
        if (position >= start && position < end)
        {
            const auto n = std::min(count - done, end - position);
            std::memcpy(bytes + done, buffer.data() + (position - start), (size_t) n);
            done += n;
            position += n;
            continue;
        }
        // A read larger than the buffer goes straight to the caller.
        const bool direct = count - done >= (sf_count_t) inputbuffersize;
        if (! direct)
            buffer.resize(inputbuffersize);
        char* into = direct ? bytes + done : buffer.data();
        const size_t wanted = direct ? (size_t) (count - done) : inputbuffersize;
        ssize_t got;
        while ((got = pread(fd, into, wanted, position)) < 0 && errno == EINTR)
        {
        }
        if (got < 0)
        {
            error = errno;
            // The buffer was already resized for the refill; left that way, it would claim bytes
            // that were never read.
            buffer.clear();
            break;
        }
        if (direct)
        {
            done += got;
            position += got;
        }
        else
        {
            // Shrunk to what arrived, so that start plus the size is the true end of the buffered
            // bytes. A direct read leaves buffer and start alone, and they still describe the same
            // part of the file.
            buffer.resize((size_t) got);
            start = position;
        }
        if (got == 0)
            break;
    }
    return done;
}

audioreader::audioreader(const std::string& p) : path(p)
{
    struct stat status
    {
    };
    if (stat(path.c_str(), &status) != 0)
        throw failure("cannot open " + quoted(path) + ": " + std::strerror(errno));
    if (S_ISDIR(status.st_mode))
        throw failure(quoted(path) + " is a folder, not an audio file");

    input.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Checked again on the open descriptor, since the path may name something else by now. Only a
    // regular file has a dependable size and allows pread at any position.
    if (input.fd >= 0 && fstat(input.fd, &status) == 0 && S_ISREG(status.st_mode))
    {
        input.length = status.st_size;
        file = sf_open_virtual(&bufferedinput, SFM_READ, &info, &input);
    }
    if (file == nullptr)
    {
        // What libsndfile knows only by the file's name (headerless formats) or cannot read
        // through a buffer (a pipe) it opens itself.
        if (input.fd >= 0)
            close(input.fd);
        // The first attempt may have left a position or an error in input and values in info. An
        // old error would make the first read throw although libsndfile opened the file itself.
        input = {};
        info = {};
        file = sf_open(path.c_str(), SFM_READ, &info);
    }
    if (file == nullptr)
        throw failure("cannot read " + quoted(path) + ": " + sf_strerror(nullptr));
    if (info.channels < 1 || info.samplerate < 1)
    {
        // The destructor does not run when a constructor throws, so both handles are closed here.
        sf_close(file);
        if (input.fd >= 0)
            close(input.fd);
        throw failure("cannot read " + quoted(path) + ": no audio in it");
    }
}

audioreader::~audioreader()
{
    // libsndfile goes first, while the descriptor its callbacks use is still open. file is never
    // null here, because the constructor throws if it cannot open one.
    sf_close(file);
    if (input.fd >= 0)
        close(input.fd);
}

// Reads up to count frames and returns how many came, fewer at the end of the file. channels needs
// room for count samples in each of the file's channels; samples past the returned number are left
// as they were.
size_t audioreader::read(planar& channels, size_t count)
{
    interleaved.resize(count * (size_t) info.channels);
    const sf_count_t got = sf_readf_float(file, interleaved.data(), (sf_count_t) count);
    // Checked before libsndfile's own state, because a failed pread reaches the library only as a
    // short read, which looks like the end of the file.
    if (input.error != 0)
        throw failure("cannot read " + quoted(path) + ": " + std::strerror(input.error));
    if (got < 0 || sf_error(file) != SF_ERR_NO_ERROR)
        throw failure("cannot read " + quoted(path) + ": " + sf_strerror(file));
    const auto n = (size_t) got;
    // Sample c of frame i sits at i * channels + c: in stereo, frame 3 of the second channel is
    // element 7.
    for (size_t c = 0; c < (size_t) info.channels; ++c)
        for (size_t i = 0; i < n; ++i)
            channels[c][i] = interleaved[i * (size_t) info.channels + c];
    return n;
}

//==============================================================================

int outputformat(const std::string& path, int inputformat)
{
    // The extension picks the container, and an unknown one leaves the input's format unchanged as
    // a whole. A 16-bit WAV written to "x.flac" stays 16-bit, while a float WAV becomes 24-bit,
    // since FLAC holds no float samples.
    struct known
    {
        const char* extension;
        int major;
        int subtype; // used when the input's encoding does not fit this format
        bool always; // the extension names the encoding too
    };
    static const known formats[] = {
        { "wav", SF_FORMAT_WAV, SF_FORMAT_PCM_24, false },         { "wave", SF_FORMAT_WAV, SF_FORMAT_PCM_24, false },
        { "flac", SF_FORMAT_FLAC, SF_FORMAT_PCM_24, false },       { "aif", SF_FORMAT_AIFF, SF_FORMAT_PCM_24, false },
        { "aiff", SF_FORMAT_AIFF, SF_FORMAT_PCM_24, false },       { "aifc", SF_FORMAT_AIFF, SF_FORMAT_PCM_24, false },
        { "ogg", SF_FORMAT_OGG, SF_FORMAT_VORBIS, false },         { "oga", SF_FORMAT_OGG, SF_FORMAT_VORBIS, false },
        { "opus", SF_FORMAT_OGG, SF_FORMAT_OPUS, true },           { "caf", SF_FORMAT_CAF, SF_FORMAT_PCM_24, false },
        { "w64", SF_FORMAT_W64, SF_FORMAT_PCM_24, false },         { "rf64", SF_FORMAT_RF64, SF_FORMAT_PCM_24, false },
        { "au", SF_FORMAT_AU, SF_FORMAT_PCM_24, false },           { "snd", SF_FORMAT_AU, SF_FORMAT_PCM_24, false },
        { "mp3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III, true },
    };

    const auto extension = lowercaseextension(path);
    for (const auto& f : formats)
    {
        if (extension != f.extension)
            continue;
        if (f.always)
            return f.major | f.subtype;
        // Keep the input's encoding where the named format can hold it.
        const int same = f.major | (inputformat & SF_FORMAT_SUBMASK);
        // The mask keeps only the encoding, so the input's container and byte order are dropped.
        // Probing with one channel tests just the pairing; audiowriter checks the real channel
        // count and rate.
        return valid(same, 1) ? same : f.major | f.subtype;
    }
    return inputformat;
}

bool isaudiofile(const std::string& path)
{
    // Built once, on the first call, since the list depends only on the libsndfile in use.
    static const std::set<std::string> extensions = [] {
        // The names the formats go by besides their main extension, and libsndfile's own list.
        std::set<std::string> names{ "wave", "aif", "aiff", "aifc", "ogg", "oga", "opus", "snd", "au", "flac" };
        int count = 0;
        sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
        for (int i = 0; i < count; ++i)
        {
            SF_FORMAT_INFO info{};
            info.format = i;
            // The format field carries the index in; on success, returned as 0, libsndfile fills
            // in the extension. The dot is put in front because lowercaseextension returns only
            // what follows one.
            if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &info, sizeof info) == 0 && info.extension != nullptr)
                names.insert(lowercaseextension(std::string(".") + info.extension));
        }
        // Any file reads as raw data, so the extension says nothing.
        names.erase("raw");
        return names;
    }();
    return extensions.count(lowercaseextension(path)) > 0;
}

void removeleftovers(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The writer's own pattern, with the name's wildcard characters taken literally.
    std::string pattern;
    for (const std::string* part : { &folder, &name })
    {
        if (part == &name)
            pattern += ".";
        for (const char c : *part)
        {
            // A name such as "take[1].wav" would otherwise be read as a character class and match
            // "take1.wav" instead.
            if (c == '*' || c == '?' || c == '[' || c == '\\')
                pattern += '\\';
            pattern += c;
        }
    }
    pattern += ".??????";
    glob_t found{};
    if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0)
        for (size_t i = 0; i < found.gl_pathc; ++i)
            unlink(found.gl_pathv[i]);
    globfree(&found);
}

//==============================================================================

namespace
{
// As small as the input's buffer, for the same reason.
constexpr size_t outputbuffersize = 64 << 10;

audiowriter::bufferedfile& outputof(void* user)
{
    return *static_cast<audiowriter::bufferedfile*>(user);
}

// libsndfile's file operations on a bufferedfile: appends go to the buffer, anything else
// (the header written again at the end, a read) to the file once the buffer is out.
SF_VIRTUAL_IO bufferedio{
    [](void* user) -> sf_count_t { return outputof(user).length; },
    [](sf_count_t offset, int whence, void* user) -> sf_count_t { return seekto(outputof(user), offset, whence); },
    [](void* data, sf_count_t count, void* user) -> sf_count_t {
        auto& f = outputof(user);
        // Bytes still in the buffer are not in the file yet, and pread would miss them.
        if (! f.flush())
            return 0;
        const ssize_t got = pread(f.fd, data, (size_t) count, f.position);
        if (got < 0)
        {
            f.error = errno;
            return 0;
        }
        f.position += got;
        return got;
    },
    [](const void* data, sf_count_t count, void* user) -> sf_count_t {
        auto& f = outputof(user);
        // The buffer holds one unbroken run of bytes from start. A write anywhere but at its end,
        // such as one after a seek back to the header, must flush first or it would land at the
        // wrong offset.
        if (! f.buffer.empty() && f.position != f.start + (sf_count_t) f.buffer.size())
            if (! f.flush())
                return 0;
        // With 60000 bytes waiting, another 10000 would pass 65536, so the 60000 go out and the
        // new bytes begin a run at the current position. A single write above the limit is still
        // buffered whole.
        if (f.buffer.size() + (size_t) count > outputbuffersize && ! f.flush())
            return 0;
        if (f.buffer.empty())
            f.start = f.position;
        const char* bytes = static_cast<const char*>(data);
        f.buffer.insert(f.buffer.end(), bytes, bytes + count);
        f.position += count;
        // Rewriting the header moves position back to the front, and this must not shorten the
        // known length.
        f.length = std::max(f.length, f.position);
        return count;
    },
    [](void* user) -> sf_count_t { return outputof(user).position; },
};
}

// Writes the whole buffer at start, going on after partial writes. On failure buffer and start are
// kept, so another flush would write the same bytes to the same place.
bool audiowriter::bufferedfile::flush() noexcept
{
    for (size_t done = 0; done < buffer.size();)
    {
        const ssize_t n = pwrite(fd, buffer.data() + done, buffer.size() - done, start + (sf_count_t) done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            // A write of 0 bytes sets no errno and would repeat for ever, so it counts as an I/O
            // error.
            error = n < 0 ? errno : EIO;
            return false;
        }
        done += (size_t) n;
    }
    start += (sf_count_t) buffer.size();
    buffer.clear();
    return true;
}

// The system's error comes first because it names the cause, such as a full disk, where libsndfile
// only sees a callback that wrote too little.
std::string audiowriter::reason() const
{
    return output.error != 0 ? std::strerror(output.error) : sf_strerror(file);
}

audiowriter::audiowriter(const std::string& p, int format, int channels, int samplerate)
    : path(p), channelcount(channels)
{
    SF_INFO info{};
    info.format = format;
    info.channels = channels;
    info.samplerate = samplerate;
    // Tested before the temporary file exists, so a refused format leaves nothing to remove.
    if (sf_format_check(&info) == 0)
        throw failure("cannot write " + quoted(path) + ": this build of libsndfile has no such format for " +
                      std::to_string(channels) + " channels at " + std::to_string(samplerate) + " Hz");

    // Next to the destination, so the final rename stays on one file system.
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string pattern = folder + "." + name + ".XXXXXX";
    // mkstemp replaces the X characters in place, so it needs a writable, null-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    const int fd = mkstemp(buffer.data());
    if (fd < 0)
        throw failure("cannot write " + quoted(path) + ": " + std::strerror(errno));
    temporary = buffer.data();
    remember(temporary);

    // mkstemp makes the file private; the result gets the permissions of any new file.
    const mode_t mask = umask(0);
    umask(mask);
    // With a umask of 022 this gives 0644.
    fchmod(fd, 0666 & ~mask);

    output.fd = fd;
    output.buffer.reserve(outputbuffersize);
    file = sf_open_virtual(&bufferedio, SFM_WRITE, &info, &output);
    if (file == nullptr)
    {
        // The reason is fetched before discard, whose own calls could replace it. discard is
        // called by hand because a throwing constructor runs no destructor.
        const std::string why = output.error != 0 ? std::strerror(output.error) : sf_strerror(nullptr);
        discard();
        throw failure("cannot write " + quoted(path) + ": " + why);
    }
    // Out-of-range samples are clipped rather than wrapped when written as integers.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // The peak chunk of float files carries the time of writing: without it, the same render
    // gives the same bytes, whenever and however often it is made.
    sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
}

audiowriter::~audiowriter()
{
    discard();
}

// offset and count are in frames, and each channel must hold at least offset + count samples.
void audiowriter::write(const planar& channels, size_t offset, size_t count)
{
    if (count == 0)
        return;
    interleaved.resize(count * (size_t) channelcount);
    for (size_t c = 0; c < (size_t) channelcount; ++c)
        for (size_t i = 0; i < count; ++i)
            interleaved[i * (size_t) channelcount + c] = channels[c][offset + i];
    if (sf_writef_float(file, interleaved.data(), (sf_count_t) count) != (sf_count_t) count)
        throw failure("cannot write " + quoted(path) + ": " + reason());
}

// The order matters: sf_close may still write the final header through the callbacks, flush then
// empties the buffer, and only a file closed without error is renamed. After a failure the
// temporary is deleted and the destination is left as it was.
void audiowriter::commit()
{
    const int result = sf_close(file);
    // Cleared, like the descriptor below, so that discard does not close it a second time.
    file = nullptr;
    const bool flushed = output.flush();
    const int closed = close(output.fd);
    output.fd = -1;
    if (result != 0 || ! flushed || closed != 0)
    {
        const std::string why = output.error != 0 ? std::strerror(output.error)
                                : result != 0     ? sf_error_number(result)
                                                  : std::strerror(errno);
        discard();
        throw failure("cannot write " + quoted(path) + ": " + why);
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
    {
        // Saved first, because the calls in discard may change errno.
        const std::string reason = std::strerror(errno);
        discard();
        throw failure("cannot write " + quoted(path) + ": " + reason);
    }
    forget(temporary);
    // With the name empty, the destructor's discard finds nothing to do.
    temporary.clear();
}

// Can be called repeatedly and at any stage, since each resource is released only if still held
// and then marked as gone. libsndfile is closed before the descriptor because closing may still
// write through it.
void audiowriter::discard() noexcept
{
    if (file != nullptr)
    {
        sf_close(file);
        file = nullptr;
    }
    if (output.fd >= 0)
    {
        close(output.fd);
        output.fd = -1;
    }
    if (! temporary.empty())
    {
        unlink(temporary.c_str());
        forget(temporary);
        temporary.clear();
    }
}
}
