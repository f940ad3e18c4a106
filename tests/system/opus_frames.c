/* Test tool of the system tests: encodes a stereo sine tone at 48 kHz into raw 20 ms Opus
 * frames (RFC 6716, no container) and writes frame n as DIR/sample-n.opus, n = 0 .. COUNT-1,
 * the layout in which velcast reads its audio.
 *
 *   opus_frames DIR COUNT [FREQUENCY_HZ [BITRATE_BPS]]
 *
 * Defaults: 440 Hz, 64000 bit/s. The tone is continuous across frames, so the files loop
 * without a click when COUNT covers whole periods. Exit status 0 on success, 1 on bad
 * arguments, 2 when the encoder or a file fails (with a line on standard error).
 *
 * Build: cc -O2 -o opus_frames opus_frames.c -lopus -lm
 */
#include <errno.h>
#include <math.h>
#include <opus/opus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define SAMPLE_RATE 48000
#define CHANNELS 2
#define FRAME_SAMPLES 960 /* 20 ms at 48 kHz (RFC 6716 section 2.1.4) */
#define MAX_PACKET 1275   /* largest Opus frame (RFC 6716 section 3.2.1) */

static int parse_long(const char *text, long min, long max, long *out) {
    char *end = NULL;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max) return 0;
    *out = value;
    return 1;
}

static int write_frame(const char *dir, long index, const unsigned char *data, int size) {
    char path[4096];
    int n = snprintf(path, sizeof path, "%s/sample-%ld.opus", dir, index);
    if (n < 0 || (size_t)n >= sizeof path) {
        fprintf(stderr, "opus_frames: path too long\n");
        return 0;
    }
    FILE *file = fopen(path, "wb");
    if (!file) {
        fprintf(stderr, "opus_frames: cannot create %s: %s\n", path, strerror(errno));
        return 0;
    }
    size_t written = fwrite(data, 1, (size_t)size, file);
    int closed = fclose(file);
    if (written != (size_t)size || closed != 0) {
        fprintf(stderr, "opus_frames: cannot write %s\n", path);
        return 0;
    }
    return 1;
}

static void fill_tone(opus_int16 *pcm, long first_sample, double frequency) {
    for (int i = 0; i < FRAME_SAMPLES; ++i) {
        double t = (double)(first_sample + i) / SAMPLE_RATE;
        opus_int16 value = (opus_int16)(0.3 * 32767.0 * sin(2.0 * M_PI * frequency * t));
        pcm[CHANNELS * i] = value;
        pcm[CHANNELS * i + 1] = value;
    }
}

int main(int argc, char **argv) {
    long count = 0, frequency = 440, bitrate = 64000;
    if (argc < 3 || argc > 5 || !parse_long(argv[2], 1, 1000000, &count) ||
        (argc > 3 && !parse_long(argv[3], 1, 20000, &frequency)) ||
        (argc > 4 && !parse_long(argv[4], 6000, 510000, &bitrate))) {
        fprintf(stderr, "usage: opus_frames DIR COUNT [FREQUENCY_HZ [BITRATE_BPS]]\n");
        return 1;
    }
    int error = OPUS_OK;
    OpusEncoder *encoder =
        opus_encoder_create(SAMPLE_RATE, CHANNELS, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK || !encoder) {
        fprintf(stderr, "opus_frames: encoder: %s\n", opus_strerror(error));
        return 2;
    }
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE((opus_int32)bitrate));
    opus_int16 pcm[FRAME_SAMPLES * CHANNELS];
    unsigned char packet[MAX_PACKET];
    int status = 0;
    for (long n = 0; n < count && status == 0; ++n) {
        fill_tone(pcm, n * FRAME_SAMPLES, (double)frequency);
        int size = opus_encode(encoder, pcm, FRAME_SAMPLES, packet, MAX_PACKET);
        if (size < 0) {
            fprintf(stderr, "opus_frames: encode frame %ld: %s\n", n, opus_strerror(size));
            status = 2;
        } else if (!write_frame(argv[1], n, packet, size)) {
            status = 2;
        }
    }
    opus_encoder_destroy(encoder);
    return status;
}
