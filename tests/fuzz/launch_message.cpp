// The second-launch message: any bytes a launch can carry (arguments, a folder name in a legacy
// encoding) must encode without throwing, and UTF-8 fields must come back exactly.
#include "shell/launch_message.h"
#include "fuzz_support.h"

using namespace lodestel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::AsText(data, size);

  // As a message from a peer: never throws, and re-encoding what was read is a fixed point.
  const shell::SecondLaunch read = shell::internal::DecodeLaunch(in);
  const shell::SecondLaunch again =
      shell::internal::DecodeLaunch(shell::internal::EncodeLaunch(read));
  FUZZ_CHECK(
      again.args == read.args && again.working_dir == read.working_dir && again.data == read.data,
      in);

  // As the fields of a launch: cwd, data, then the arguments.
  std::vector<std::string> fields = fuzz::SplitFields(in, 64);
  shell::SecondLaunch launch;
  launch.working_dir = fields[0];
  if (fields.size() > 1) launch.data = fields[1];
  for (std::size_t i = 2; i < fields.size(); ++i) launch.args.push_back(fields[i]);
  const std::string wire = shell::internal::EncodeLaunch(launch);
  FUZZ_CHECK(fuzz::IsValidUtf8(wire), wire);
  const shell::SecondLaunch back = shell::internal::DecodeLaunch(wire);
  FUZZ_CHECK(back.args.size() == launch.args.size(), wire);
  auto same_or_replaced = [](const std::string& sent, const std::string& got) {
    return fuzz::IsValidUtf8(sent) ? got == sent : fuzz::IsValidUtf8(got);
  };
  FUZZ_CHECK(same_or_replaced(launch.working_dir, back.working_dir), wire);
  FUZZ_CHECK(same_or_replaced(launch.data, back.data), wire);
  for (std::size_t i = 0; i < launch.args.size(); ++i) {
    FUZZ_CHECK(same_or_replaced(launch.args[i], back.args[i]), wire);
  }
  return 0;
}
