#pragma once

#include <optional>
#include <string>
#include <string_view>

// Media targets name the kind of a local or remote stream.
inline constexpr const char* kMediaTargetAudio = "audio";
inline constexpr const char* kMediaTargetVideo = "video";
inline constexpr const char* kMediaTargetAudioScreen = "audio_screen";
inline constexpr const char* kMediaTargetVideoScreen = "video_screen";

// Ids of the local tracks of the four targets.
inline constexpr const char* kLocalAudioTrackId = "ARDAMSa0";
inline constexpr const char* kLocalVideoTrackId = "ARDAMSv0";
inline constexpr const char* kLocalAudioScreenTrackId = "ARDAMSa1";
inline constexpr const char* kLocalVideoScreenTrackId = "ARDAMSv1";

// The media target of a stream the server describes with type `type` and description `desc`:
// video and audio streams are their camera/microphone target unless described as the screen
// target; any other type keeps its description unchanged (possibly absent).
std::optional<std::string> mediaTargetForStream(const std::optional<std::string>& type,
                                                const std::optional<std::string>& desc);

// The media target of a local track id; the empty string for an id that is none of the four.
std::string mediaTargetForTrackId(std::string_view trackId);
