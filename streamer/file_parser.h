// Frame files as a stream source: one file per sample, named <directory>/sample-<n><extension>
// with n counting from 0, each sample one frame duration after the previous one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "streamer/stream_source.h"

// start() puts the time at 0 - frame duration and reads the first frame, which then lies at 0.
// A file that cannot be read makes the sample empty and keeps the time; with loop set and a
// frame number above 0 the numbering starts again at 0 instead, one frame duration later.
//
// With loop set, a read that finds no frame even at 0 keeps the time once (the next read may
// find frame 1 again); when the next read in a row finds no frame either, the time is parked at
// 0 - frame duration, as when the first frame is missing at start: so late that the stream
// never picks the source again until it is restarted, rather than picking it at every step.
class FileParser : public StreamSource {
public:
    // samplesPerSecond >= 1 (0 is taken as 1). Reads nothing.
    FileParser(std::string directory, std::string extension, unsigned samplesPerSecond,
               bool loop);

    void start() override;
    void stop() override;  // empty sample, time 0, frame -1
    void readNextSample() override;
    uint64_t sampleTimeUs() override;
    uint64_t sampleDurationUs() override;
    std::vector<std::byte> currentSample() override;

    virtual ~FileParser();

private:
    bool readFrameFile();  // the file of frameIndex into sample; false when unreadable

    std::string directory;
    std::string extension;
    uint64_t frameDuration;
    uint64_t currentTime = 0;
    int frameIndex = -1;
    bool loop;
    std::vector<std::byte> sample;
    int framelessReads = 0;  // reads in a row that found no frame (loop set only)
};

// Opus frames, one raw frame per ".opus" file.
class OPUSFileParser : public FileParser {
public:
    OPUSFileParser(std::string directory, bool loop, unsigned samplesPerSecond);
    ~OPUSFileParser() override;
};
