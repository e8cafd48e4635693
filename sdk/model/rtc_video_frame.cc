/*
 * Wraps a pixel buffer and its time in a shared frame; both factories take one path, so they treat
 * a missing buffer alike.
 */
#include "sdk/model/rtc_video_frame.h"

#include <utility>

std::shared_ptr<RtcVideoFrame> RtcVideoFrame::frameWithPixelBuffer(
    std::shared_ptr<RtcPixelBuffer> pixelBuffer, RtcMediaTime time) {
  return initWithPixelBuffer(std::move(pixelBuffer), time);
}

std::shared_ptr<RtcVideoFrame> RtcVideoFrame::initWithPixelBuffer(
    std::shared_ptr<RtcPixelBuffer> pixelBuffer, RtcMediaTime time) {
  if (!pixelBuffer) return nullptr;
  auto frame = std::make_shared<RtcVideoFrame>();
  // Rotation is not a parameter and stays 0 until the caller sets it.
  frame->pixelBuffer = std::move(pixelBuffer);
  frame->time = time;
  return frame;
}
