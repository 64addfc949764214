// The command-line flag parser over arguments separated by NUL bytes, with the hub's flags.
#include "base/flag.h"
#include "fuzz/fuzz.h"

namespace kvfuzz {

int FuzzFlag(const uint8_t* data, size_t size) {
  Input in(data, size);
  std::string conf = "korvane.yaml";
  bool version = false;
  bool init = false;
  base::FlagSet fs("korvane");
  fs.String("conf", &conf, "configuration `file`");
  fs.Bool("version", &version, "print the version and exit");
  fs.Bool("init", &init, "create the first administrator");
  const std::vector<std::string> args = in.Fields();
  const base::FlagSet::Outcome o = fs.Parse(args);
  KV_FUZZ_CHECK((o == base::FlagSet::Outcome::Ok) == fs.error_text().empty());
  KV_FUZZ_CHECK(fs.rest().size() <= args.size());
  return 0;
}

}  // namespace kvfuzz

KV_FUZZ_ENTRY(FuzzFlag)
