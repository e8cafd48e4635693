#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "native/srs_sdp.h"
#include "native/synthe_sdp_params.h"

// Facts of one side's local description; every field keeps its value until a later reading
// overwrites it.
struct SdpInfo {
  std::string video_ice_ufrag;
  std::string video_ice_pwd;
  std::string audio_ice_ufrag;
  std::string audio_ice_pwd;
  std::string video_hash;
  std::string video_algorithm;
  std::string audio_hash;
  std::string audio_algorithm;
  std::string video_mid;
  std::string audio_mid;
  std::string application_mid;
  std::array<std::string, 3> profile_level_ids;
  uint32_t flexfec_pt = 0;
  int32_t flexfec_clock_rate = 0;
  uint32_t video_ssrc = 0;
  uint32_t audio_ssrc = 0;
  uint32_t flexfec_ssrc = 0;
};

// Reads the facts of local descriptions as JSON and builds the server side's descriptions
// from the built-in templates and the server parameters.
class AuricCore {
 public:
  AuricCore(std::string encrypt, bool enableHighProfile);  // initWithEncrypt
  virtual ~AuricCore() = default;

  std::optional<std::string> parsePublisherOfferSdp(const std::string& sdp,
                                                    const std::string& videoCodec,
                                                    const std::string& audioCodec, int32_t videoPt,
                                                    int32_t audioPt);
  std::optional<std::string> parseSubscriberAnswerSdp(const std::string& sdp,
                                                      const std::string& videoCodec,
                                                      const std::string& audioCodec,
                                                      int32_t videoPt, int32_t audioPt);

  // The publisher's remote answer.
  std::optional<std::string> mockPublisherAnswerSdp(const SyntheSdpParams& params, bool enableAudio,
                                                    bool enableVideo, bool enableFlexfec) const;
  // The subscriber's remote offer (sendonly), with the allocated SSRCs.
  std::optional<std::string> mockSubscriberAnswerSdp(const SyntheSdpParams& params,
                                                     const std::vector<uint32_t>& audioSsrcs,
                                                     const std::vector<uint32_t>& videoSsrcs,
                                                     const std::vector<uint32_t>& flexfecSsrcs,
                                                     bool enableAudio, bool enableVideo,
                                                     bool enableFlexfec, int32_t streamCount) const;
  // The subscriber's local answer (recvonly).
  std::optional<std::string> mockSubscriberOfferSdp(const SyntheSdpParams& params, bool enableAudio,
                                                    bool enableVideo, bool enableFlexfec,
                                                    int32_t streamCount) const;

  static std::string gitCommitId();
  // Threshold of the core's log: 1 shifted left by n modulo 32.
  static void setLogLevel(int64_t n);

  // The chosen H.264 profile-level-id: "640c1f" when preferred and offered, else the smallest.
  static std::string pick_profile_level_id(std::vector<std::string> ids, bool prefer);

  bool enableHighProfile() const { return enableHighProfile_; }
  void setEnableHighProfile(bool v) { enableHighProfile_ = v; }
  int32_t audioPt() const { return audioPt_; }
  void setAudioPt(int32_t v) { audioPt_ = v; }
  int32_t videoPt() const { return videoPt_; }
  void setVideoPt(int32_t v) { videoPt_ = v; }
  const std::string& audioCodec() const { return audioCodec_; }
  void setAudioCodec(std::string v) { audioCodec_ = std::move(v); }
  const std::string& videoCodec() const { return videoCodec_; }
  void setVideoCodec(std::string v) { videoCodec_ = std::move(v); }
  const std::string& encryptMode() const { return encryptMode_; }
  void setEncryptMode(std::string v) { encryptMode_ = std::move(v); }

  // Mids of the video, audio and application sections of the last publisher offer read.
  const std::array<int32_t, 3>& pubOrder() const { return pubOrder_; }
  const SdpInfo& publisherInfo() const { return _pub_sdp; }
  const SdpInfo& subscriberInfo() const { return _sub_sdp; }

 private:
  std::optional<std::string> parseFacts(const std::string& sdp, const std::string& videoCodec,
                                        const std::string& audioCodec, int32_t videoPt,
                                        int32_t audioPt, bool publisher);
  std::string level() const;
  // The steps every synthesis shares: the server parameters are checked before `makeText`
  // builds the template text, which then takes the server's address, ICE credentials and key
  // exchange; `adjust`, when given, changes the result before it is encoded. The result is
  // logged under `method` when `logResult`.
  std::optional<std::string> synthesize(const char* method, const SyntheSdpParams& params,
                                        const std::function<std::string()>& makeText,
                                        const std::function<void(SrsSdp&)>& adjust = {},
                                        bool logResult = true) const;

  std::array<int32_t, 3> pubOrder_{-1, -1, -1};
  SdpInfo _pub_sdp;
  SdpInfo _sub_sdp;
  bool enableHighProfile_ = false;
  int32_t audioPt_ = 0;
  int32_t videoPt_ = 0;
  std::string audioCodec_;
  std::string videoCodec_;
  std::string encryptMode_;
};
