// SPDX-License-Identifier: Apache-2.0
// Makes a signing key, signs a small image with it and verifies the signed image, all through
// tarnsecure's callable entry, in a folder of its own.
// Usage: sign_and_verify [FOLDER]   (default: the current folder)

#include <tarnsecure/tarnsecure.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const std::filesystem::path folder = argc > 1 ? argv[1] : ".";
  const std::string key = (folder / "example_key.pem").string();
  const std::string image = (folder / "example_app.bin").string();
  const std::string signed_image = (folder / "example_signed.bin").string();
  std::filesystem::remove(key);  // a new key never replaces a file

  {
    std::ofstream out(image, std::ios::binary);
    const std::string data(5000, '\x5a');
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }

  const std::vector<std::vector<std::string>> steps = {
      {"generate-signing-key", "--version", "2", "--scheme", "ecdsa256", key},
      {"sign-data", "--version", "2", "--keyfile", key, "--output", signed_image, image},
      {"verify-signature", "--version", "2", "--keyfile", key, signed_image},
  };
  for (const auto& step : steps) {
    // run() reports as the program does and returns its exit status.
    if (const int status = tarnsecure::run(step); status != 0) {
      std::cerr << "sign_and_verify: " << step.front() << " ended with status " << status << '\n';
      return status;
    }
  }

  // main() raises instead: an Error with the lines and the status that run() would give.
  try {
    tarnsecure::main({"verify-signature", "--version", "2", "--keyfile", key, image});
    std::cerr << "sign_and_verify: an unsigned image passed verification\n";
    return 1;
  } catch (const tarnsecure::Error& e) {
    std::cout << "The unsigned image is refused: " << e.what() << '\n';
  }
  std::cout << "Signed and verified " << signed_image << '\n';
  return 0;
}
