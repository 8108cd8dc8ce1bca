// Download throughput of the media download client from a loopback HTTPS
// server, beside the `curl` command line fetching the same file from the
// same server in the same run.
//
//   download_bench [--mib N] [--runs N] [ignored...]
//
// Target: at least 0.9 x curl's throughput (medians over the runs).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "cdn/fetch.h"
#include "support/tls_double.h"
#include "timing.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::median;

const std::string kHost = "cdn.media.test";

fs::path find_curl() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // The min turns "not found" into the string's length, so the last entry ends the loop: for
  // "/a:/b" start goes 0, 3, 6, and 6 is past the length of 5.
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    fs::path candidate = fs::path(dirs.substr(start, end - start)) / "curl";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 256;
  int runs = 5;
  // A flag counts only when a value follows it; other arguments are skipped.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoul(argv[++i], nullptr, 10);
    else if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[++i]);
  }
  const std::uint64_t size = std::uint64_t{mib} << 20;

  const fs::path curl = find_curl();
  if (curl.empty()) {
    std::fprintf(stderr, "download_bench: curl not found\n");
    return 1;
  }

  std::string body(size, '\0');
  // Computed from the index alone, so each run serves the same bytes. The handler below reads body
  // by reference, so body has to be declared before the server and outlive it.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);

  testsupport::TestPki pki({kHost});
  testsupport::TlsServer server(pki, [&](const testsupport::Request&, testsupport::Reply& r) {
    r.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
    constexpr std::size_t kChunk = 1 << 20;
    for (std::size_t at = 0; at < body.size(); at += kChunk) {
      r.send(std::string_view(body).substr(at, kChunk));
    }
  });

  const fs::path dir = fs::temp_directory_path() / ("marrowlake-download-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path ca = dir / "ca.pem";
  std::ofstream(ca) << pki.ca_pem;

  cdn::NetPolicy policy;
  const std::uint16_t port = server.port();
  // The URL for cdn::fetch carries no port, so the resolver ignores the one it is asked for and
  // answers with the server's own; curl gets that port in its URL.
  policy.resolve = [port](const std::string&, std::uint16_t) {
    return std::vector<cdn::Endpoint>{{boost::asio::ip::make_address("127.0.0.1"), port}};
  };
  policy.address_allowed = [](const cdn::Address&) { return true; };
  policy.ca_pem = pki.ca_pem;

  const std::string url = "https://" + kHost + "/file.mp4";
  const std::string curl_url = "https://" + kHost + ":" + std::to_string(port) + "/file.mp4";

  std::vector<double> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    const fs::path a = dir / "ours.part";
    auto t0 = Clock::now();
    try {
      cdn::fetch(url, a, size, false, {"media.test"}, policy);
    } catch (const base::Failure& f) {
      std::fprintf(stderr, "download_bench: fetch failed: %s\n", f.what());
      return 1;
    }
    // The clock stops before the size check and the removal, so neither counts as download time.
    ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (fs::file_size(a) != size) {
      std::fprintf(stderr, "download_bench: short download\n");
      return 1;
    }
    fs::remove(a);

    const fs::path b = dir / "curl.out";
    base::ProcessSpec command;
    command.program = curl;
    // --noproxy keeps proxy settings in the environment from diverting the loopback request, and
    // --fail turns an HTTP error into a failing exit status.
    command.args = {"--silent",  "--show-error", "--fail",   "--noproxy", "*", "--cacert", ca.string(),
                 "--resolve", kHost + ":" + std::to_string(port) + ":127.0.0.1", "--http1.1",
                 "-o",        b.string(),     curl_url};
    command.timeout = std::chrono::minutes(5);
    command.capture_stdout = false;
    command.max_stderr = 4096;
    t0 = Clock::now();
    auto result = base::run_process(command);
    // This time includes starting the curl process, not just the transfer.
    theirs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    // The exit status is tested first because file_size throws when curl left no file.
    if (!result.exited_ok() || fs::file_size(b) != size) {
      std::fprintf(stderr, "download_bench: curl failed: %s\n", result.err.c_str());
      return 1;
    }
    fs::remove(b);
  }
  fs::remove_all(dir);

  // Rates use units of 1,000,000 bytes: 256 MiB is 268.4 MB, so a median of 0.5 s prints as 536.9
  // MB/s.
  const double mb = static_cast<double>(size) / 1e6;
  const double our_rate = mb / median(ours), curl_rate = mb / median(theirs);
  std::printf("download %zu MiB over loopback HTTPS, median of %d runs\n", mib, runs);
  std::printf("  cdn::fetch   %8.1f MB/s  (%.3f s)\n", our_rate, median(ours));
  std::printf("  curl         %8.1f MB/s  (%.3f s)\n", curl_rate, median(theirs));
  // Above 1 means cdn::fetch was faster. The target is only printed; missing it doesn't change the
  // exit status.
  std::printf("  ratio        %8.2f  (target >= 0.90)\n", our_rate / curl_rate);
  return 0;
}
