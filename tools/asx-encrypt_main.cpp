// asx-encrypt: reads one secret from standard input and prints it as an
// enciphered configuration value ("{QLC8}..."), with the installation's key
// (conf/keys.conf below ASX70_ROOT, or the built-in default).
#include <iostream>
#include <string>

#include "common/config/ConfigHelper.h"

int main(int argc, char**) {
  if (argc != 1) {
    std::cerr << "usage: printf '%s' SECRET | asx-encrypt\n";
    return 2;
  }
  std::string secret((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
  if (secret.empty()) {
    std::cerr << "asx-encrypt: the secret is empty\n";
    return 2;
  }
  try {
    std::cout << asx::ConfigHelper::EncryptWithMarker(secret) << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "asx-encrypt: " << e.what() << "\n";
    return 2;
  }
  return 0;
}
