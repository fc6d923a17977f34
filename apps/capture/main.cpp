#include <iostream>
#include <string>
#include <vector>

#include "apps/capture/capture_job.h"
#include "apps/capture/progress.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  vorlix::capture::Options options;
  std::string error;
  if (!vorlix::capture::ParseArguments(args, &options, &error)) {
    std::cerr << "vorlix-capture: " << error << "\n" << vorlix::capture::Usage();
    return 2;
  }
  if (options.help) {
    std::cout << vorlix::capture::Usage();
    return 0;
  }
  // The status line goes to the terminal behind standard error, so that a summary piped
  // or redirected from standard output stays plain text.
  vorlix::capture::Progress progress(2);
  options.progress = &progress;
  options.refusals = &std::cerr;
  return vorlix::capture::Run(options, std::cout);
}
