#include "platform/audio/media_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include "platform/foundation/error.h"

namespace platform::audio {

namespace {

foundation::PlatformError libraryError(int code, const char* call) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return foundation::PlatformError("ffmpeg", code, std::string(call) + ": " + text);
}

int64_t toFrames(int64_t value, AVRational timeBase, int sampleRate) {
    return av_rescale_q_rnd(value, timeBase, AVRational{1, sampleRate},
                            AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}

}  // namespace

struct MediaFile::State {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int audioStream = -1;  // the only audio stream, or -1
    int firstAudioStream = -1;
    size_t audioStreams = 0;
    bool decoderOpened = false;
    bool inputEnded = false;
    bool drained = false;

    ~State() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
    }
};

MediaFile::MediaFile() : state_(std::make_unique<State>()) {}
MediaFile::~MediaFile() = default;

std::unique_ptr<MediaFile> MediaFile::open(const std::string& path) {
    std::unique_ptr<MediaFile> file(new MediaFile());
    State& s = *file->state_;
    if (int rc = avformat_open_input(&s.format, path.c_str(), nullptr, nullptr); rc < 0)
        throw libraryError(rc, "avformat_open_input");
    if (int rc = avformat_find_stream_info(s.format, nullptr); rc < 0) throw libraryError(rc, "avformat_find_stream_info");
    for (unsigned i = 0; i < s.format->nb_streams; ++i) {
        if (s.format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            ++s.audioStreams;
            if (s.firstAudioStream < 0) s.firstAudioStream = int(i);
            s.audioStream = int(i);
        }
    }
    if (s.audioStreams != 1) s.audioStream = -1;
    return file;
}

size_t MediaFile::trackCount() const noexcept { return state_->format->nb_streams; }
size_t MediaFile::audioTrackCount() const noexcept { return state_->audioStreams; }

std::optional<MediaAudioTrack> MediaFile::audioTrack() const {
    if (state_->firstAudioStream < 0) return std::nullopt;
    const AVStream* stream = state_->format->streams[state_->firstAudioStream];
    MediaAudioTrack track;
    track.sampleRate = stream->codecpar->sample_rate;
    track.channelCount = uint32_t(std::max(stream->codecpar->ch_layout.nb_channels, 0));
    if (stream->codecpar->sample_rate > 0) {
        if (stream->start_time != AV_NOPTS_VALUE)
            track.startFrame = toFrames(stream->start_time, stream->time_base, stream->codecpar->sample_rate);
        if (stream->duration != AV_NOPTS_VALUE && stream->duration >= 0)
            track.durationFrames = toFrames(stream->duration, stream->time_base, stream->codecpar->sample_rate);
    }
    return track;
}

bool MediaTimestamp::operator==(const MediaTimestamp& other) const {
    if (den == 0 || other.den == 0) return den == other.den && value == other.value && num == other.num;
    return (__int128)value * num * other.den == (__int128)other.value * other.num * den;
}

double MediaTimestamp::seconds() const { return den == 0 ? 0 : double(value) * num / den; }

std::optional<EncodedAudioPacket> MediaFile::nextEncodedPacket() {
    State& s = *state_;
    if (s.audioStream < 0) throw foundation::PlatformError("ffmpeg", AVERROR_STREAM_NOT_FOUND, "no single audio track");
    if (!s.packet) s.packet = av_packet_alloc();
    if (!s.packet) throw libraryError(AVERROR(ENOMEM), "allocation");
    const AVStream* stream = s.format->streams[s.audioStream];
    while (true) {
        int rc = av_read_frame(s.format, s.packet);
        if (rc == AVERROR_EOF) return std::nullopt;
        if (rc < 0) throw libraryError(rc, "av_read_frame");
        if (s.packet->stream_index != s.audioStream) {
            av_packet_unref(s.packet);
            continue;
        }
        EncodedAudioPacket packet;
        packet.bytes.assign(s.packet->data, s.packet->data + s.packet->size);
        if (s.packet->pts != AV_NOPTS_VALUE)
            packet.presentationTime = MediaTimestamp{s.packet->pts, stream->time_base.num, stream->time_base.den};
        packet.duration = MediaTimestamp{s.packet->duration, stream->time_base.num, stream->time_base.den};
        av_packet_unref(s.packet);
        return packet;
    }
}

void exportAudioPassthrough(const std::string& source, const std::string& destination) {
    auto input = MediaFile::open(source);
    MediaFile::State& in = *input->state_;
    if (in.audioStream < 0) throw foundation::PlatformError("ffmpeg", AVERROR_STREAM_NOT_FOUND, "no single audio track");
    AVFormatContext* output = nullptr;
    if (int rc = avformat_alloc_output_context2(&output, nullptr, "mp4", destination.c_str()); rc < 0 || !output)
        throw libraryError(rc < 0 ? rc : AVERROR_MUXER_NOT_FOUND, "avformat_alloc_output_context2");
    struct OutputCloser {
        AVFormatContext* ctx;
        ~OutputCloser() {
            if (ctx && ctx->pb) avio_closep(&ctx->pb);
            avformat_free_context(ctx);
        }
    } closer{output};
    AVStream* from = in.format->streams[in.audioStream];
    AVStream* to = avformat_new_stream(output, nullptr);
    if (!to) throw libraryError(AVERROR(ENOMEM), "avformat_new_stream");
    if (int rc = avcodec_parameters_copy(to->codecpar, from->codecpar); rc < 0)
        throw libraryError(rc, "avcodec_parameters_copy");
    to->codecpar->codec_tag = 0;
    to->time_base = from->time_base;
    // Exclusive create: an existing destination is never replaced.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "truncate", "0", 0);
    int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw foundation::PlatformError::posix(errno, "open");
    ::close(fd);
    int rc = avio_open2(&output->pb, destination.c_str(), AVIO_FLAG_WRITE, nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) throw libraryError(rc, "avio_open2");
    if (rc = avformat_write_header(output, nullptr); rc < 0) throw libraryError(rc, "avformat_write_header");
    AVPacket* packet = av_packet_alloc();
    if (!packet) throw libraryError(AVERROR(ENOMEM), "allocation");
    struct PacketFree {
        AVPacket* p;
        ~PacketFree() { av_packet_free(&p); }
    } packetFree{packet};
    while ((rc = av_read_frame(in.format, packet)) >= 0) {
        if (packet->stream_index != in.audioStream) {
            av_packet_unref(packet);
            continue;
        }
        av_packet_rescale_ts(packet, from->time_base, to->time_base);
        packet->stream_index = to->index;
        packet->pos = -1;
        if (int written = av_interleaved_write_frame(output, packet); written < 0)
            throw libraryError(written, "av_interleaved_write_frame");
    }
    if (rc != AVERROR_EOF) throw libraryError(rc, "av_read_frame");
    if (rc = av_write_trailer(output); rc < 0) throw libraryError(rc, "av_write_trailer");
}

std::optional<DecodedAudioBlock> MediaFile::nextDecodedBlock() {
    State& s = *state_;
    if (s.audioStream < 0) throw foundation::PlatformError("ffmpeg", AVERROR_STREAM_NOT_FOUND, "no single audio track");
    AVStream* stream = s.format->streams[s.audioStream];
    if (!s.decoderOpened) {
        const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
        if (!decoder) throw foundation::PlatformError("ffmpeg", AVERROR_DECODER_NOT_FOUND, "no decoder");
        s.codec = avcodec_alloc_context3(decoder);
        s.packet = av_packet_alloc();
        s.frame = av_frame_alloc();
        if (!s.codec || !s.packet || !s.frame) throw libraryError(AVERROR(ENOMEM), "allocation");
        if (int rc = avcodec_parameters_to_context(s.codec, stream->codecpar); rc < 0)
            throw libraryError(rc, "avcodec_parameters_to_context");
        s.codec->pkt_timebase = stream->time_base;
        if (int rc = avcodec_open2(s.codec, decoder, nullptr); rc < 0) throw libraryError(rc, "avcodec_open2");
        s.decoderOpened = true;
    }
    while (!s.drained) {
        int rc = avcodec_receive_frame(s.codec, s.frame);
        if (rc == 0) {
            DecodedAudioBlock block;
            const int channels = s.frame->ch_layout.nb_channels;
            const int n = s.frame->nb_samples;
            block.frameCount = uint32_t(n);
            if (s.frame->best_effort_timestamp != AV_NOPTS_VALUE && s.codec->sample_rate > 0)
                block.position = toFrames(s.frame->best_effort_timestamp, stream->time_base, s.codec->sample_rate);
            block.interleaved.resize(size_t(n) * size_t(channels));
            const auto format = AVSampleFormat(s.frame->format);
            const bool planar = av_sample_fmt_is_planar(format);
            for (int c = 0; c < channels; ++c) {
                for (int i = 0; i < n; ++i) {
                    const uint8_t* base = planar ? s.frame->extended_data[c] : s.frame->extended_data[0];
                    const size_t index = planar ? size_t(i) : size_t(i) * channels + c;
                    float v;
                    switch (av_get_packed_sample_fmt(format)) {
                    case AV_SAMPLE_FMT_FLT: v = reinterpret_cast<const float*>(base)[index]; break;
                    case AV_SAMPLE_FMT_DBL: v = float(reinterpret_cast<const double*>(base)[index]); break;
                    case AV_SAMPLE_FMT_S16: v = float(reinterpret_cast<const int16_t*>(base)[index]) / 32768.0f; break;
                    case AV_SAMPLE_FMT_S32: v = float(double(reinterpret_cast<const int32_t*>(base)[index]) / 2147483648.0); break;
                    case AV_SAMPLE_FMT_U8: v = (float(base[index]) - 128.0f) / 128.0f; break;
                    default:
                        av_frame_unref(s.frame);
                        throw foundation::PlatformError("ffmpeg", AVERROR_PATCHWELCOME, "unsupported sample format");
                    }
                    block.interleaved[size_t(i) * channels + c] = v;
                }
            }
            av_frame_unref(s.frame);
            return block;
        }
        if (rc == AVERROR_EOF) {
            s.drained = true;
            break;
        }
        if (rc != AVERROR(EAGAIN)) throw libraryError(rc, "avcodec_receive_frame");
        if (s.inputEnded) throw libraryError(AVERROR_BUG, "decoder stalled");
        // Feed the next packet of the track (or the end of input).
        while (true) {
            int read = av_read_frame(s.format, s.packet);
            if (read == AVERROR_EOF) {
                s.inputEnded = true;
                if (int sent = avcodec_send_packet(s.codec, nullptr); sent < 0 && sent != AVERROR_EOF)
                    throw libraryError(sent, "avcodec_send_packet");
                break;
            }
            if (read < 0) throw libraryError(read, "av_read_frame");
            if (s.packet->stream_index != s.audioStream) {
                av_packet_unref(s.packet);
                continue;
            }
            int sent = avcodec_send_packet(s.codec, s.packet);
            av_packet_unref(s.packet);
            if (sent < 0) throw libraryError(sent, "avcodec_send_packet");
            break;
        }
    }
    return std::nullopt;
}

}  // namespace platform::audio
