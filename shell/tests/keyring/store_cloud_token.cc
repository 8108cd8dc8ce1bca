// Stores the token read from standard input as the cloud token of ORIGIN in
// the Secret Service of the session (a window road's private keyring).
//
//   store_cloud_token ORIGIN < token
#include <iostream>
#include <iterator>
#include <string>

#include "token_store.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: store_cloud_token ORIGIN < token" << std::endl;
    return 2;
  }
  std::string token((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::string failure = keyringtest::store_cloud_token(argv[1], token);
  if (!failure.empty()) {
    std::cerr << "store_cloud_token: " << failure << std::endl;
    return 1;
  }
  return 0;
}
