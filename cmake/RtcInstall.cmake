# `cmake --install` puts the SDK's libraries, its public headers (by their path from the
# repository root, as the SDK's own sources include them) and a CMake package in place:
#   find_package(RoomSdk REQUIRED)
#   target_link_libraries(my_app PRIVATE RoomSdk::sdk)
# The package finds the same Debian libraries that the SDK was built with.
include(CMakePackageConfigHelpers)

set(RTC_SDK_LIBRARIES
  platform_log platform_dispatch platform_audio platform_foundation platform_http
  platform_websocket platform_video_frame platform_field_trial webrtc_codecs webrtc_video_codecs
  webrtc_audio_codecs platform_webrtc webrtc_metrics webrtc_audio_device sdk_model sdk_extension sdk_capture sdk_recorder source native native_session signal
  common_quality_broadcast common sdk)
set(RTC_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/RoomSdk)

install(TARGETS ${RTC_SDK_LIBRARIES} EXPORT RoomSdkTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}/roomsdk
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/roomsdk)
install(DIRECTORY platform webrtc signal source native common sdk
  DESTINATION ${RTC_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(EXPORT RoomSdkTargets NAMESPACE RoomSdk:: DESTINATION ${RTC_PACKAGE_DIR})

configure_package_config_file(cmake/RoomSdkConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/RoomSdkConfig.cmake
  INSTALL_DESTINATION ${RTC_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/RoomSdkConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/RoomSdkConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/RoomSdkConfigVersion.cmake
  DESTINATION ${RTC_PACKAGE_DIR})
