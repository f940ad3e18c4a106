#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rtc {

// A session description (RFC 8866) as offer and answer use it (RFC 8829): one ICE transport
// (credentials and candidates, RFC 8839), its DTLS fingerprint and role (RFC 8842), and the media
// sections in order, bundled on that transport (RFC 8843).
class Description {
  public:
    enum class Type { Unspec, Offer, Answer, Pranswer, Rollback };
    // a=setup (RFC 4145 section 4, RFC 8842 section 5): actpass in offers; in an answer, active
    // means the answerer is the DTLS client, passive the DTLS server.
    enum class Role { ActPass, Passive, Active };
    enum class Direction { Unknown, SendOnly, RecvOnly, SendRecv, Inactive };

    // a=fingerprint (RFC 8122 section 5): hash function name in lowercase ("sha-256"), value as
    // uppercase hex bytes joined by colons.
    struct Fingerprint {
        std::string algorithm;
        std::string value;
    };

    // One media section: the m= line and its attributes.
    class Entry {
      public:
        virtual ~Entry() = default;
        virtual std::shared_ptr<Entry> clone() const = 0;  // a deep copy

        const std::string& type() const { return type_; }  // "application", "video", "audio"
        const std::string& protocol() const { return protocol_; }
        const std::string& mid() const { return mid_; }
        Direction direction() const { return direction_; }
        void setDirection(Direction direction) { direction_ = direction; }
        // Port 0 in the m= line: the answerer rejected the section.
        bool isRemoved() const { return removed_; }
        void markRemoved(bool removed) { removed_ = removed; }

        // Attribute lines (without "a=") that the section's class does not model, in order.
        std::vector<std::string> attributes() const { return attributes_; }
        void addAttribute(std::string attribute) { attributes_.push_back(std::move(attribute)); }

        // The m= line (with port) and the section's own lines, each ended by eol. The transport
        // lines (ICE, DTLS, candidates) are the Description's, not the section's.
        std::string generateSdp(std::string_view eol, uint16_t port = 9) const;

      protected:
        Entry(std::string type, std::string protocol, std::string mid, Direction direction);
        virtual std::string formats() const = 0;  // the m= line's formats, joined by spaces
        virtual void appendLines(std::string& sdp, std::string_view eol) const;
        // Takes an attribute that the class models (name and value of "a=name:value"); false
        // when it is not one of them.
        virtual bool parseAttribute(std::string_view name, std::string_view value);

        void setProtocol(std::string protocol) { protocol_ = std::move(protocol); }
        void setMid(std::string mid) { mid_ = std::move(mid); }

      private:
        friend class Description;

        std::string type_;
        std::string protocol_;
        std::string mid_;
        Direction direction_;
        bool removed_ = false;
        std::vector<std::string> attributes_;
    };

    // The data-channel section (RFC 8841): "m=application 9 UDP/DTLS/SCTP webrtc-datachannel"
    // with a=sctp-port and a=max-message-size, or the older form "m=application 9 DTLS/SCTP 5000"
    // with "a=sctpmap:5000 webrtc-datachannel <max-message-size>".
    class Application final : public Entry {
      public:
        explicit Application(std::string mid = "data");
        std::shared_ptr<Entry> clone() const override;

        std::optional<uint16_t> sctpPort() const { return sctpPort_; }
        void setSctpPort(uint16_t port) { sctpPort_ = port; }
        // Largest message the side that wrote the section accepts, in bytes; 0: no limit
        // (RFC 8841 section 6.1). Absent when the section does not say.
        std::optional<size_t> maxMessageSize() const { return maxMessageSize_; }
        void setMaxMessageSize(size_t size) { maxMessageSize_ = size; }
        bool isSctpmapForm() const { return sctpmapForm_; }

      private:
        friend class Description;
        std::string formats() const override;
        void appendLines(std::string& sdp, std::string_view eol) const override;
        bool parseAttribute(std::string_view name, std::string_view value) override;

        std::optional<uint16_t> sctpPort_;
        std::optional<size_t> maxMessageSize_;
        bool sctpmapForm_ = false;
    };

    // An RTP section (RFC 8829 section 5.2.1): its payload types, rtcp-mux, and its SSRCs.
    class Media : public Entry {
      public:
        struct RtpMap {
            int payloadType = 0;
            std::string format;  // encoding name, e.g. "H264", "opus"
            int clockRate = 0;
            std::string encodingParameters;  // e.g. "2" (channels) for opus, may be empty
            std::vector<std::string> fmtps;
            std::vector<std::string> rtcpFbs;
        };

        Media(std::string type, std::string mid, Direction direction = Direction::SendOnly);
        std::shared_ptr<Entry> clone() const override;

        void addRtpMap(RtpMap map);  // replaces a map of the same payload type
        std::vector<int> payloadTypes() const;
        const RtpMap* rtpMap(int payloadType) const;  // nullptr when absent

        // a=ssrc lines (RFC 5576): cname (name), and msid with track id when given; the
        // section's a=msid line comes from the first SSRC with an msid.
        void addSSRC(uint32_t ssrc, std::optional<std::string> name,
                     std::optional<std::string> msid = std::nullopt,
                     std::optional<std::string> trackId = std::nullopt);
        std::vector<uint32_t> getSSRCs() const;
        std::optional<std::string> getCNameForSsrc(uint32_t ssrc) const;

      private:
        struct Ssrc {
            uint32_t ssrc;
            std::optional<std::string> name;
            std::optional<std::string> msid;
            std::optional<std::string> trackId;
        };

        std::string formats() const override;
        void appendLines(std::string& sdp, std::string_view eol) const override;
        bool parseAttribute(std::string_view name, std::string_view value) override;
        RtpMap& rtpMapFor(int payloadType);

        std::vector<RtpMap> rtpMaps_;
        std::vector<Ssrc> ssrcs_;
        std::optional<std::string> msid_;  // a parsed a=msid line
    };

    class Video final : public Media {
      public:
        explicit Video(std::string mid = "video", Direction direction = Direction::SendOnly);
        std::shared_ptr<Entry> clone() const override;
        // A 90 kHz codec with NACK, PLI and REMB feedback; profile becomes its a=fmtp.
        void addVideoCodec(int payloadType, std::string codec,
                           std::optional<std::string> profile = std::nullopt);
    };

    class Audio final : public Media {
      public:
        explicit Audio(std::string mid = "audio", Direction direction = Direction::SendOnly);
        std::shared_ptr<Entry> clone() const override;
        void addAudioCodec(int payloadType, std::string codec, int clockRate, int channels,
                           std::optional<std::string> profile = std::nullopt);
        // opus/48000/2 (RFC 7587 section 7) with profile as its a=fmtp.
        void addOpusCodec(int payloadType, std::optional<std::string> profile = std::nullopt);
    };

    // Parses SDP text. typeString: "offer", "answer", "pranswer", "rollback"; anything else
    // gives Type::Unspec. Throws std::invalid_argument when the text is not SDP.
    Description(const std::string& sdp, const std::string& typeString = "");
    Description(const std::string& sdp, Type type);
    // An empty description to be filled (the local offer).
    explicit Description(Type type, Role role = Role::ActPass);

    // Copies hold copies of the media sections.
    Description(const Description& other);
    Description& operator=(const Description& other);
    Description(Description&&) noexcept = default;
    Description& operator=(Description&&) noexcept = default;
    ~Description() = default;

    Type type() const { return type_; }
    std::string typeString() const;
    static std::string typeToString(Type type);
    static Type stringToType(const std::string& typeString);
    Role role() const { return role_; }

    std::optional<std::string> iceUfrag() const { return iceUfrag_; }
    std::optional<std::string> icePwd() const { return icePwd_; }
    void setIceCredentials(std::string ufrag, std::string pwd);
    std::optional<Fingerprint> fingerprint() const { return fingerprint_; }
    void setFingerprint(Fingerprint fingerprint);

    // The candidates as "candidate:..." attribute values (RFC 8839 section 5.1), in order.
    std::vector<std::string> candidates() const { return candidates_; }
    void addCandidate(std::string candidate);  // with or without a leading "a="
    bool endOfCandidates() const { return endOfCandidates_; }
    void setEndOfCandidates() { endOfCandidates_ = true; }

    // Media sections in order; the BUNDLE group names all of them that are not removed.
    size_t mediaCount() const { return entries_.size(); }
    std::shared_ptr<Entry> media(size_t index) const;  // nullptr past the end
    // Appends a copy of the section; throws std::invalid_argument when its mid is taken.
    void addMedia(const Entry& entry);
    std::shared_ptr<Application> application() const;  // the first, nullptr when none
    std::vector<std::string> mids() const;
    // The mids of the first a=group:BUNDLE line, empty when there is none.
    std::vector<std::string> bundleMids() const { return bundleMids_; }

    // The SDP text with CRLF line ends.
    std::string generateSdp(std::string_view eol = "\r\n") const;
    operator std::string() const { return generateSdp("\r\n"); }

  private:
    void parse(const std::string& sdp);
    void parseSessionAttribute(std::string_view content);
    bool parseTransportAttribute(std::string_view name, std::string_view value);
    std::shared_ptr<Entry> parseMediaLine(std::string_view value);
    void appendTransportLines(std::string& sdp, std::string_view eol) const;

    Type type_ = Type::Unspec;
    Role role_ = Role::ActPass;
    std::string sessionId_;
    std::optional<std::string> iceUfrag_;
    std::optional<std::string> icePwd_;
    std::optional<Fingerprint> fingerprint_;
    std::vector<std::string> candidates_;
    bool endOfCandidates_ = false;
    std::vector<std::string> bundleMids_;
    std::vector<std::string> sessionAttributes_;  // other session-level attributes, without a=
    std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace rtc
