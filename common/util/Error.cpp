#include "common/util/Error.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace asx {

namespace {

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

void appendNested(std::string& out, const std::exception& e, int depth) {
  if (depth > 16) return;  // a cycle of nested exceptions cannot happen, but never loop
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    out += " ---> ";
    out += demangle(typeid(inner).name());
    out += ": ";
    out += inner.what();
    appendNested(out, inner, depth + 1);
  } catch (...) {
    out += " ---> unknown exception";
  }
}

}  // namespace

std::string describeException(const std::exception& e) {
  std::string out = demangle(typeid(e).name());
  out += ": ";
  out += e.what();
  appendNested(out, e, 0);
  return out;
}

}  // namespace asx
