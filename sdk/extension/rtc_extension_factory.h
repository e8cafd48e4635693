#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// Every object an extension class makes derives from this, so that the factory can hold it and
// test which interfaces it implements.
class RTCExtension {
 public:
  virtual ~RTCExtension() = default;
};

// The extensions an application links in, by type name. One name names both an interface (the
// "protocol") and a class implementing it; the application registers its classes here before it
// enables their features. Nothing is ever loaded from disk: a name that nobody registered is
// simply absent. The SDK registers the interfaces of its own managers itself.
class RTCExtensionRegistry {
 public:
  using Conformance = std::function<bool(const RTCExtension&)>;
  using Maker = std::function<std::shared_ptr<RTCExtension>()>;

  static RTCExtensionRegistry& shared();

  // Declares the interface named `name`: an instance conforms when it is a `Protocol`.
  template <typename Protocol>
  void registerProtocol(const std::string& name) {
    setProtocol(name, [](const RTCExtension& e) { return dynamic_cast<const Protocol*>(&e); });
  }
  // Declares the class named `name`, made with its default constructor.
  template <typename Class>
  void registerClass(const std::string& name) {
    setClass(name,
             [] { return std::static_pointer_cast<RTCExtension>(std::make_shared<Class>()); });
  }
  void unregisterClass(const std::string& name);

  // Null when no interface or no class of that name is registered.
  Conformance protocolNamed(const std::string& name) const;
  Maker classNamed(const std::string& name) const;

 private:
  RTCExtensionRegistry();
  void setProtocol(const std::string& name, Conformance conformance);
  void setClass(const std::string& name, Maker maker);

  mutable std::mutex mutex_;
  std::map<std::string, Conformance> protocols_;
  std::map<std::string, Maker> classes_;
};

// Makes extensions by type name and keeps one cached instance of each built type, so that every
// user of one factory sees the same instances.
class RTCExtensionFactory {
 public:
  // True when an instance of the type is cached after the call.
  bool buildInstanceForExtType(const std::string& type);
  // A new instance that is not cached, or null.
  std::shared_ptr<RTCExtension> createInstanceForExtType(const std::string& type) const;
  // The cached instance, or null.
  std::shared_ptr<RTCExtension> getInstanceForExtType(const std::string& type) const;
  void destroyInstanceForExtType(const std::string& type);
  void destroyAllInstances();

  template <typename Protocol>
  std::shared_ptr<Protocol> getInstanceAs(const std::string& type) const {
    return std::dynamic_pointer_cast<Protocol>(getInstanceForExtType(type));
  }
  template <typename Protocol>
  std::shared_ptr<Protocol> createInstanceAs(const std::string& type) const {
    return std::dynamic_pointer_cast<Protocol>(createInstanceForExtType(type));
  }

  std::map<std::string, std::shared_ptr<RTCExtension>> extDict() const;
  void setExtDict(std::map<std::string, std::shared_ptr<RTCExtension>> dict);

 private:
  std::shared_ptr<RTCExtension> buildInstance(const std::string& type) const;

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<RTCExtension>> extDict_;
};
