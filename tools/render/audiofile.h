#pragma once

// Audio files through libsndfile: a reader of whatever it reads, and a writer that goes to a
// temporary file next to its destination and only takes the destination's name once it is
// complete, so a failed or interrupted render never leaves a partial file behind.

#include <sndfile.h>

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

private:
    std::string path;
    bufferedfile input;
    SNDFILE* file = nullptr;
    SF_INFO info{};
    std::vector<float> interleaved;
};

// The format to write to path: the one its extension names, or else the input's own.
int outputformat(const std::string& path, int inputformat);

// Whether path's extension names a format libsndfile reads (headerless raw data aside), so
// that a folder's other files can be passed over.
bool isaudiofile(const std::string& path);

// Removes the temporary files that a writer of path left behind when its process was killed
// outright (a signal it could not catch).
void removeleftovers(const std::string& path);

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
    std::string temporary;
    bufferedfile output;
    SNDFILE* file = nullptr;
    int channelcount;
    std::vector<float> interleaved;
};
}
