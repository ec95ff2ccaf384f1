#pragma once

// Audio files through libsndfile: a reader of whatever it reads, and a writer that goes to a
// temporary file next to its destination and only takes the destination's name once it is
// complete, so a failed or interrupted render never leaves a partial file behind. The writer
// replaces only a regular file (keeping its permissions), and writes through a symbolic link
// to the file it names, as cp does.

#include <sndfile.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fernhollowrender
{
class failure : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

using planar = std::vector<std::vector<float>>;

class audioreader
{
public:
    explicit audioreader(const std::string& path);
    ~audioreader();
    audioreader(const audioreader&) = delete;
    audioreader& operator=(const audioreader&) = delete;

    int channels() const noexcept { return info.channels; }
    int samplerate() const noexcept { return info.samplerate; }
    int format() const noexcept { return info.format; }
    // Frames in the file as its header says; 0 or less when unknown.
    sf_count_t frames() const noexcept { return info.frames; }

    // Reads up to count frames into channels[c][0..); returns the frames read, 0 at the end.
    // A sample that is not a finite number (NaN or infinite) fails the read, naming its frame:
    // no encoder is ever given one, and a render of such a file is no render of the music.
    size_t read(planar& channels, size_t count);

    // What libsndfile reads through: the file behind a large buffer. libsndfile reads a few
    // kilobytes at a time, and each of those reads is a system call, which costs more than
    // the decoding and, with several renders at once, more again.
    struct bufferedfile
    {
        int fd = -1;
        std::vector<char> buffer;
        sf_count_t start = 0; // where in the file the buffer comes from
        sf_count_t position = 0;
        sf_count_t length = 0;
        int error = 0;

        sf_count_t read(void* data, sf_count_t count) noexcept;
    };

    // A FIFO or a character device, read as a stream: a thread passes what comes through it
    // on to libsndfile through a pipe of ours, and ends the stream when nothing has come for a
    // while, so that a FIFO nobody writes to (or whose writer stopped) never holds up a batch
    // for ever.
    struct streampump;

private:
    void checkstream() const;

    std::string path;
    sf_count_t framesread = 0;
    bufferedfile input;
    std::unique_ptr<streampump> stream;
    SNDFILE* file = nullptr;
    SF_INFO info{};
    std::vector<float> interleaved;
};

// The format to write to path: the one its extension names, or else the input's own.
int outputformat(const std::string& path, int inputformat);

// Whether path's extension names a format libsndfile reads (headerless raw data aside), so
// that a folder's other files can be passed over.
bool isaudiofile(const std::string& path);

// The file a path names, its links followed: its device and inode, which two spellings of one
// file, hard links and symbolic links to it all share; nothing when there is no such file.
std::optional<std::pair<unsigned long, unsigned long>> identity(const std::string& path);

// What an existing file is, for a message: "a FIFO", "a socket", "a device", "a folder".
std::string kindof(unsigned mode);

// The file that writing to path reaches: path itself, or where its symbolic links lead (the
// file need not exist yet).
std::string writethrough(const std::string& path);

// The folder of a path ("" for one without a slash, which is the current folder).
std::string folderof(const std::string& path);

// Removes the temporary files in folder that renders left when they were killed outright (a
// signal that cannot be caught). Only a name of the writers' own form is removed, made on
// this machine by a process that has ended: .fernhollow-render.<host>.<process id>.<random>.part
void removeleftovers(const std::string& folder);

class audiowriter
{
public:
    audiowriter(const std::string& path, int format, int channels, int samplerate);
    ~audiowriter();
    audiowriter(const audiowriter&) = delete;
    audiowriter& operator=(const audiowriter&) = delete;

    // Writes channels[c][offset .. offset + count).
    void write(const planar& channels, size_t offset, size_t count);
    // Completes the file and gives it its name.
    void commit();

    // What libsndfile writes through: the temporary file behind a large buffer. libsndfile
    // writes a few kilobytes at a time, and with several renders at once those many small
    // writes cost more than the rendering and keep the renders waiting on each other.
    struct bufferedfile
    {
        int fd = -1;
        std::vector<char> buffer;
        sf_count_t start = 0; // where in the file the buffer goes
        sf_count_t position = 0;
        sf_count_t length = 0;
        int error = 0;

        bool flush() noexcept;
    };

private:
    void discard() noexcept;
    std::string reason() const;

    std::string path;
    std::string destination; // path, or the file its links lead to
    std::string temporary;
    bufferedfile output;
    SNDFILE* file = nullptr;
    int channelcount;
    bool clipped; // samples limited to full scale before the encoder sees them
    std::vector<float> interleaved;
};
}
