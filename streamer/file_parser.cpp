#include "streamer/file_parser.h"

#include <cstdio>
#include <limits>
#include <utility>

namespace {
constexpr int kParkAfterFramelessReads = 2;
}

FileParser::FileParser(std::string directoryIn, std::string extensionIn,
                       unsigned samplesPerSecond, bool loopIn)
    : directory(std::move(directoryIn)),
      extension(std::move(extensionIn)),
      frameDuration(uint32_t{1000000} / (samplesPerSecond == 0 ? 1u : samplesPerSecond)),
      loop(loopIn) {}

FileParser::~FileParser() { FileParser::stop(); }

void FileParser::start() {
    currentTime = 0 - frameDuration;  // unsigned: the first frame then lies at 0
    framelessReads = 0;
    readNextSample();
}

void FileParser::stop() {
    sample.clear();
    currentTime = 0;
    frameIndex = -1;
    framelessReads = 0;
}

void FileParser::readNextSample() {
    // Loop off, every read tries the next number; past INT_MAX the numbering restarts at 0.
    frameIndex = frameIndex == std::numeric_limits<int>::max() ? 0 : frameIndex + 1;
    if (readFrameFile()) {
        currentTime += frameDuration;
        framelessReads = 0;
        return;
    }
    if (loop && frameIndex != 0) {
        frameIndex = -1;
        readNextSample();  // frame 0, one frame duration on: no gap in the time line
        return;
    }
    sample.clear();
    if (loop && ++framelessReads >= kParkAfterFramelessReads) currentTime = 0 - frameDuration;
}

bool FileParser::readFrameFile() {
    char number[16];
    std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(frameIndex));
    const std::string name = directory + "/sample-" + number + extension;
    std::FILE* file = std::fopen(name.c_str(), "rb");
    if (file == nullptr) return false;
    std::vector<std::byte> bytes;
    std::byte chunk[4096];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    const bool failed = std::ferror(file) != 0;  // a directory, an I/O error
    std::fclose(file);
    if (failed) return false;
    sample = std::move(bytes);
    return true;
}

uint64_t FileParser::sampleTimeUs() { return currentTime; }

uint64_t FileParser::sampleDurationUs() { return frameDuration; }

std::vector<std::byte> FileParser::currentSample() { return sample; }

OPUSFileParser::OPUSFileParser(std::string directoryIn, bool loopIn, unsigned samplesPerSecond)
    : FileParser(std::move(directoryIn), ".opus", samplesPerSecond, loopIn) {}

OPUSFileParser::~OPUSFileParser() = default;
