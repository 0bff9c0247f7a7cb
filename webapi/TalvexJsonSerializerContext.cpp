#include "webapi/TalvexJsonSerializerContext.h"

#include <array>
#include <unordered_map>

namespace asx::webapi {

namespace {

using Registry = std::unordered_map<std::type_index, std::array<const JsonTypeInfoBase*, 2>>;

const Registry& registry() {
  static const Registry r = [] {
    Registry m;
    boost::mp11::mp_for_each<boost::mp11::mp_transform<boost::mp11::mp_identity, TalvexJsonTypes>>([&](auto t) {
      using T = typename decltype(t)::type;
      m.emplace(typeid(T), std::array<const JsonTypeInfoBase*, 2>{
                               &TalvexJsonSerializerContext::typeInfo<T>(json::Naming::Declared),
                               &TalvexJsonSerializerContext::typeInfo<T>(json::Naming::Http)});
    });
    return m;
  }();
  return r;
}

}  // namespace

const TalvexJsonSerializerContext& TalvexJsonSerializerContext::Default() {
  static const TalvexJsonSerializerContext instance;
  return instance;
}

const JsonTypeInfoBase* TalvexJsonSerializerContext::GetTypeInfo(std::type_index type, json::Naming options) const {
  const Registry& r = registry();
  auto it = r.find(type);
  if (it == r.end()) return nullptr;
  return it->second[options == json::Naming::Http ? 1 : 0];
}

std::string TalvexJsonSerializerContext::writeAnswer(const GenericResponse& answer, json::Naming options) {
  const JsonTypeInfoBase* info = Default().GetTypeInfo(typeid(answer), options);
  if (!info) throw Error(std::string("JSON: the answer type ") + typeid(answer).name() + " is not in the web API contract");
  return info->writeErased(dynamic_cast<const void*>(&answer));
}

}  // namespace asx::webapi
