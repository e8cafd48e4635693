/*
 * Builds optional components by name from what has been registered. The registry maps a name to a
 * conformance test and to a maker; the factory looks up both, makes an object and accepts it only
 * if it passes the test. buildInstanceForExtType caches the result for getInstanceForExtType,
 * while createInstanceForExtType hands out uncached objects. Registration must come before
 * building. The maps are used under a mutex, but makers and tests run outside the registry's lock.
 */
#include "sdk/extension/rtc_extension_factory.h"

#include "platform/log/log.h"
#include "sdk/extension/quelo_plugins.h"

using platform::log::Level;
using platform::log::logf;

RTCExtensionRegistry& RTCExtensionRegistry::shared() {
  static RTCExtensionRegistry registry;
  return registry;
}

RTCExtensionRegistry::RTCExtensionRegistry() {
  // Other names, such as those of the screen capturers, need their own registerProtocol call
  // before they can be built.
  registerProtocol<QueloRtcBeautyManager>(kQueloRtcBeautyManager);
  registerProtocol<QueloRtcVideoProcessManager>(kQueloRtcVideoProcessManager);
  registerProtocol<QueloRtcAudioProcessManager>(kQueloRtcAudioProcessManager);
}

void RTCExtensionRegistry::setProtocol(const std::string& name, Conformance conformance) {
  std::lock_guard lock(mutex_);
  protocols_[name] = std::move(conformance);
}

void RTCExtensionRegistry::setClass(const std::string& name, Maker maker) {
  std::lock_guard lock(mutex_);
  classes_[name] = std::move(maker);
}

void RTCExtensionRegistry::unregisterClass(const std::string& name) {
  std::lock_guard lock(mutex_);
  // Instances already cached by a factory stay; later builds fail until the name is registered
  // again.
  classes_.erase(name);
}

RTCExtensionRegistry::Conformance RTCExtensionRegistry::protocolNamed(
    const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = protocols_.find(name);
  // An empty function tests false, which is how buildInstance detects a missing name. Returning a
  // copy lets the caller run it without the lock.
  return it == protocols_.end() ? Conformance() : it->second;
}

RTCExtensionRegistry::Maker RTCExtensionRegistry::classNamed(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = classes_.find(name);
  return it == classes_.end() ? Maker() : it->second;
}

std::shared_ptr<RTCExtension> RTCExtensionFactory::buildInstance(const std::string& type) const {
  if (type.empty()) return nullptr;
  const auto& registry = RTCExtensionRegistry::shared();
  auto conforms = registry.protocolNamed(type);
  if (!conforms) {
    logf(Level::Warning, "[Ext] protocol not found: %s", type.c_str());
    return nullptr;
  }
  auto maker = registry.classNamed(type);
  std::shared_ptr<RTCExtension> instance = maker ? maker() : nullptr;
  // Covers three cases under one message: no maker, a maker that returned null, and an object that
  // does not implement the interface.
  if (!instance || !conforms(*instance)) {
    logf(Level::Warning, "[Ext] class not found: %s", type.c_str());
    return nullptr;
  }
  return instance;
}

bool RTCExtensionFactory::buildInstanceForExtType(const std::string& type) {
  if (type.empty()) return false;
  {
    std::lock_guard lock(mutex_);
    if (extDict_.contains(type)) return true;
  }
  // Made outside the lock: an extension's constructor may itself use the factory.
  auto instance = buildInstance(type);
  if (!instance) return false;
  std::lock_guard lock(mutex_);
  // Two threads may both get here with an instance. emplace keeps the first and drops the second,
  // so both callers end up sharing one.
  if (extDict_.emplace(type, std::move(instance)).second) {
    logf(Level::Info, "[Ext] extension built: %s", type.c_str());
  }
  return true;
}

std::shared_ptr<RTCExtension> RTCExtensionFactory::createInstanceForExtType(
    const std::string& type) const {
  return buildInstance(type);
}

std::shared_ptr<RTCExtension> RTCExtensionFactory::getInstanceForExtType(
    const std::string& type) const {
  if (type.empty()) return nullptr;
  std::lock_guard lock(mutex_);
  auto it = extDict_.find(type);
  return it == extDict_.end() ? nullptr : it->second;
}

void RTCExtensionFactory::destroyInstanceForExtType(const std::string& type) {
  if (type.empty()) return;
  std::lock_guard lock(mutex_);
  // Only the factory's reference goes; other holders of the pointer keep the instance alive.
  extDict_.erase(type);
}

void RTCExtensionFactory::destroyAllInstances() {
  std::map<std::string, std::shared_ptr<RTCExtension>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(extDict_);
  }
  // The instances go here, outside the lock, in case one of them calls back into the factory.
}

std::map<std::string, std::shared_ptr<RTCExtension>> RTCExtensionFactory::extDict() const {
  std::lock_guard lock(mutex_);
  return extDict_;
}

void RTCExtensionFactory::setExtDict(std::map<std::string, std::shared_ptr<RTCExtension>> dict) {
  std::lock_guard lock(mutex_);
  // Replaces the whole cache without a conformance test; getInstanceAs still gives null for an
  // object of the wrong type.
  extDict_ = std::move(dict);
}
