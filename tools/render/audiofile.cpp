#include "audiofile.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <set>
#include <thread>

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
template <typename bufferedfile> sf_count_t seekto(bufferedfile& f, sf_count_t offset, int whence)
{
    const sf_count_t from = whence == SEEK_CUR ? f.position : whence == SEEK_END ? f.length : 0;
    if (from + offset < 0)
        return -1;
    f.position = from + offset;
    return f.position;
}

// Whether every sample is a finite number. x - x is 0 for a finite x and NaN for a NaN or an
// infinity, and a NaN spreads through the sums. Eight sums side by side and no branch, so that
// the loop vectorises: it runs over every sample written.
bool allfinite(const float* samples, size_t count)
{
    float sums[8] = {};
    size_t i = 0;
    for (; i + 8 <= count; i += 8)
        for (size_t k = 0; k < 8; ++k)
            sums[k] += samples[i + k] - samples[i + k];
    float total = 0.0f;
    for (const float sum : sums)
        total += sum;
    for (; i < count; ++i)
        total += samples[i] - samples[i];
    return total == total;
}

// Whether a file's encoding can hold anything but finite numbers: integer encodings read as
// floats cannot, and are not searched for them.
bool mayholdnonfinite(int format)
{
    switch (format & SF_FORMAT_SUBMASK)
    {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
        return false;
    default:
        return true;
    }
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

SF_VIRTUAL_IO bufferedinput{
    [](void* user) -> sf_count_t { return inputof(user).length; },
    [](sf_count_t offset, int whence, void* user) -> sf_count_t { return seekto(inputof(user), offset, whence); },
    [](void* data, sf_count_t count, void* user) -> sf_count_t { return inputof(user).read(data, count); },
    [](const void*, sf_count_t, void*) -> sf_count_t { return 0; },
    [](void* user) -> sf_count_t { return inputof(user).position; },
};

// How long a stream may give nothing before its read fails.
constexpr int streamwait = 10000; // milliseconds
}

struct audioreader::streampump
{
    int source = -1;
    int ends[2] = { -1, -1 }; // libsndfile reads ends[0]
    std::atomic<bool> stop{ false };
    std::atomic<bool> timedout{ false };
    std::atomic<int> error{ 0 };
    std::thread thread;

    explicit streampump(int fd) : source(fd)
    {
        if (pipe2(ends, O_CLOEXEC) != 0)
        {
            const int error = errno;
            close(source);
            throw failure(std::string("cannot start reading: ") + std::strerror(error));
        }
        thread = std::thread([this] { run(); });
    }

    ~streampump()
    {
        // Closing libsndfile's end first ends a write that waits for it.
        stop = true;
        if (ends[0] >= 0)
            close(ends[0]);
        thread.join();
        close(source);
    }

    void run() noexcept
    {
        // A write after the reader is gone fails with EPIPE instead of stopping the program.
        sigset_t pipesignal;
        sigemptyset(&pipesignal);
        sigaddset(&pipesignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipesignal, nullptr);
        std::vector<char> buffer(64 << 10);
        int idle = 0;
        while (! stop)
        {
            pollfd ready{ source, POLLIN, 0 };
            const int woken = poll(&ready, 1, 200);
            if (woken < 0 && errno == EINTR)
                continue;
            if (woken == 0)
            {
                idle += 200;
                if (idle < streamwait)
                    continue;
                timedout = true;
                break;
            }
            idle = 0;
            const ssize_t n = woken < 0 ? -1 : ::read(source, buffer.data(), buffer.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
            {
                if (n < 0)
                    error = errno;
                break;
            }
            for (ssize_t done = 0; done < n && ! stop;)
            {
                const ssize_t w = ::write(ends[1], buffer.data() + done, (size_t) (n - done));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                {
                    stop = true;
                    break;
                }
                done += w;
            }
        }
        close(ends[1]);
    }
};

namespace
{
std::string streamproblem(const audioreader::streampump& s)
{
    if (s.timedout)
        return "nothing came through it for " + std::to_string(streamwait / 1000) + " s";
    if (s.error != 0)
        return std::strerror(s.error);
    return {};
}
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
    if (! S_ISREG(status.st_mode) && ! S_ISFIFO(status.st_mode) && ! S_ISCHR(status.st_mode))
        throw failure("cannot read " + quoted(path) + ": it is " + kindof(status.st_mode) +
                      ", which cannot be read as a stream");

    // Not waiting in the open for a FIFO's writer: the stream's reads wait, for a while.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw failure("cannot open " + quoted(path) + ": " + std::strerror(errno));
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
    {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        input.fd = fd;
        input.length = status.st_size;
        file = sf_open_virtual(&bufferedinput, SFM_READ, &info, &input);
        if (file == nullptr)
        {
            // What libsndfile knows only by the file's name (headerless formats) it opens itself.
            close(input.fd);
            input = {};
            info = {};
            file = sf_open(path.c_str(), SFM_READ, &info);
        }
    }
    else
    {
        stream = std::make_unique<streampump>(fd);
        file = sf_open_fd(stream->ends[0], SFM_READ, &info, SF_FALSE);
        if (file == nullptr && ! streamproblem(*stream).empty())
            throw failure("cannot read " + quoted(path) + ": " + streamproblem(*stream));
    }
    if (file == nullptr)
    {
        if (input.fd >= 0)
            close(input.fd);
        throw failure("cannot read " + quoted(path) + ": " + sf_strerror(nullptr));
    }
    if (info.channels < 1 || info.samplerate < 1)
    {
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

size_t audioreader::read(planar& channels, size_t count)
{
    interleaved.resize(count * (size_t) info.channels);
    const sf_count_t got = sf_readf_float(file, interleaved.data(), (sf_count_t) count);
    if (stream && ! streamproblem(*stream).empty())
        throw failure("cannot read " + quoted(path) + ": " + streamproblem(*stream));
    if (input.error != 0)
        throw failure("cannot read " + quoted(path) + ": " + std::strerror(input.error));
    if (got < 0 || sf_error(file) != SF_ERR_NO_ERROR)
        throw failure("cannot read " + quoted(path) + ": " + sf_strerror(file));
    const auto n = (size_t) got;
    if (mayholdnonfinite(info.format) && ! allfinite(interleaved.data(), n * (size_t) info.channels))
        for (size_t i = 0; i < n * (size_t) info.channels; ++i)
            if (! std::isfinite(interleaved[i]))
                throw failure("cannot read " + quoted(path) + ": frame " +
                              std::to_string(framesread + (sf_count_t) (i / (size_t) info.channels)) +
                              " holds a sample that is not a finite number (NaN or infinite)");
    framesread += got;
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

std::optional<std::pair<unsigned long, unsigned long>> identity(const std::string& path)
{
    struct stat status
    {
    };
    if (stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return std::make_pair((unsigned long) status.st_dev, (unsigned long) status.st_ino);
}

std::string kindof(unsigned mode)
{
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISLNK(mode))
        return "a symbolic link";
    return "not a regular file";
}

std::string folderof(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string writethrough(const std::string& path)
{
    std::string at = path;
    // As many links as the system itself follows before it calls them a loop.
    for (int links = 0; links < 40; ++links)
    {
        struct stat status
        {
        };
        if (lstat(at.c_str(), &status) != 0 || ! S_ISLNK(status.st_mode))
            return at;
        std::vector<char> target((size_t) PATH_MAX + 1);
        const ssize_t n = readlink(at.c_str(), target.data(), target.size() - 1);
        if (n < 0)
            return at;
        const std::string text(target.data(), (size_t) n);
        at = text[0] == '/' ? text : folderof(at) + text;
    }
    throw failure("cannot write " + quoted(path) + ": " + std::strerror(ELOOP));
}

namespace
{
constexpr const char* temporaryprefix = ".fernhollow-render.";
constexpr const char* temporarysuffix = ".part";

std::string machine()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0)
        return "localhost";
    std::string host(name, strnlen(name, 64));
    std::replace(host.begin(), host.end(), '/', '_');
    return host;
}

// The process that made a temporary file of ours on this machine, if name is one.
pid_t makerof(const std::string& name)
{
    static const std::string host = machine();
    const std::string prefix = temporaryprefix + host + ".";
    const std::string suffix = temporarysuffix;
    if (name.size() < prefix.size() + suffix.size() + 9 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return 0;
    // <process id>.<six letters or digits, from mkstemp>
    const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (middle.size() < 8 || middle[middle.size() - 7] != '.')
        return 0;
    const std::string digits = middle.substr(0, middle.size() - 7);
    const std::string random = middle.substr(middle.size() - 6);
    if (digits.empty() || digits.size() > 10 || digits[0] == '0' ||
        ! std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }) ||
        ! std::all_of(random.begin(), random.end(), [](unsigned char c) { return std::isalnum(c); }))
        return 0;
    const long long pid = std::stoll(digits);
    return pid > 0 && pid <= INT_MAX ? (pid_t) pid : 0;
}
}

void removeleftovers(const std::string& folder)
{
    const std::string where = folder.empty() ? std::string("./") : folder;
    DIR* entries = opendir(where.c_str());
    if (entries == nullptr)
        return;
    while (const dirent* e = readdir(entries))
    {
        const pid_t maker = makerof(e->d_name);
        // A process that still runs (or whose id now belongs to another) keeps its file.
        if (maker == 0 || kill(maker, 0) == 0 || errno != ESRCH)
            continue;
        struct stat status
        {
        };
        if (fstatat(dirfd(entries), e->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode))
            unlinkat(dirfd(entries), e->d_name, 0);
    }
    closedir(entries);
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
    : path(p), channelcount(channels),
      // LAME aborts the program on a sample far past full scale (libsndfile's clipping is for
      // integer encodings only); its decoders clip at full scale anyway.
      clipped((format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG)
{
    SF_INFO info{};
    info.format = format;
    info.channels = channels;
    info.samplerate = samplerate;
    if (sf_format_check(&info) == 0)
        throw failure("cannot write " + quoted(path) + ": this build of libsndfile has no such format for " +
                      std::to_string(channels) + " channels at " + std::to_string(samplerate) + " Hz");

    // A link is written through, and only a regular file is replaced: a FIFO, a socket or a
    // device given as the output is some other thing than an audio file to be rewritten.
    destination = writethrough(path);
    struct stat existing
    {
    };
    const bool replacing = stat(destination.c_str(), &existing) == 0;
    if (! replacing && errno != ENOENT)
        throw failure("cannot write " + quoted(path) + ": " + std::strerror(errno));
    if (replacing && ! S_ISREG(existing.st_mode))
        throw failure("cannot write " + quoted(path) + ": it is " + kindof(existing.st_mode) +
                      ", and only regular files are replaced");

    // Next to the destination, so the final rename stays on one file system; its name is the
    // writers' own, whatever the destination is called, and short enough beside any name.
    static const std::string host = machine();
    std::string pattern =
        folderof(destination) + temporaryprefix + host + "." + std::to_string(getpid()) + ".XXXXXX" + temporarysuffix;
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    const int fd = mkstemps(buffer.data(), (int) std::strlen(temporarysuffix));
    if (fd < 0)
        throw failure("cannot write " + quoted(path) + ": " + std::strerror(errno));
    temporary = buffer.data();
    remember(temporary);

    // mkstemp makes the file private; a file replaced keeps its owner and permissions, a new
    // one gets those of any new file.
    if (replacing)
    {
        if (geteuid() == 0)
            (void) ! fchown(fd, existing.st_uid, existing.st_gid);
        fchmod(fd, existing.st_mode & 07777);
    }
    else
    {
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
    }

    output.fd = fd;
    output.buffer.reserve(outputbuffersize);
    file = sf_open_virtual(&bufferedio, SFM_WRITE, &info, &output);
    if (file == nullptr)
    {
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

void audiowriter::write(const planar& channels, size_t offset, size_t count)
{
    if (count == 0)
        return;
    // Some encoders abort the program on one (LAME asserts); none is given one. Searched in the
    // channels as they come, rather than in the copy just stored, which would be read back
    // before its stores are through.
    for (size_t c = 0; c < (size_t) channelcount; ++c)
        if (! allfinite(channels[c].data() + offset, count))
            throw failure("cannot write " + quoted(path) + ": the render holds a sample that is not a finite number");
    interleaved.resize(count * (size_t) channelcount);
    for (size_t c = 0; c < (size_t) channelcount; ++c)
        for (size_t i = 0; i < count; ++i)
            interleaved[i * (size_t) channelcount + c] = channels[c][offset + i];
    if (clipped)
        for (float& sample : interleaved)
            sample = std::clamp(sample, -1.0f, 1.0f);
    if (sf_writef_float(file, interleaved.data(), (sf_count_t) count) != (sf_count_t) count)
        throw failure("cannot write " + quoted(path) + ": " + reason());
}

void audiowriter::commit()
{
    const int result = sf_close(file);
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
    struct stat now
    {
    };
    if (lstat(destination.c_str(), &now) == 0 && ! S_ISREG(now.st_mode))
    {
        discard();
        throw failure("cannot write " + quoted(path) + ": it is now " + kindof(now.st_mode) +
                      ", and only regular files are replaced");
    }
    if (std::rename(temporary.c_str(), destination.c_str()) != 0)
    {
        const std::string reason = std::strerror(errno);
        discard();
        throw failure("cannot write " + quoted(path) + ": " + reason);
    }
    forget(temporary);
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
