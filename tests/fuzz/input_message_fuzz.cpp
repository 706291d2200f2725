// Input messages from the network: the fast object parser must agree with
// the general JSON parser on everything it accepts, and the injector must
// take any text without harm.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "input/flat_json.h"
#include "input/input_injector.h"

namespace {

// Swallows all input and answers each query with a constant or from its argument, so the injector
// runs its rules without an X server.
class NullDesktop final : public DesktopInput {
 public:
  MonitorRect ScreenRect() override { return {0, 0, 1920, 1080}; }
  void MovePointer(int32_t, int32_t) override {}
  void Button(int, bool) override {}
  void Key(uint8_t, bool) override {}
  void Flush() override {}
  std::optional<ScreenPoint> PointerPosition() override { return ScreenPoint{5, 5}; }
  WindowId ForegroundWindow() override { return 1; }
  WindowId WindowAt(ScreenPoint) override { return 2; }
  WindowId TopLevel(WindowId w) override { return w; }
  // Owner is the window number plus one, to match Processes: foreground window 1 belongs to pid 2,
  // which runs under our own uid, while window 2 under the pointer belongs to pid 3, whose uid
  // cannot be read.
  std::optional<int> WindowOwner(WindowId w) override { return static_cast<int>(w) + 1; }
  WindowId DesktopWindow() override { return 0; }
  bool Activate(WindowId, bool) override { return false; }
};

class Processes final : public ProcessTable {
 public:
  int OwnPid() const override { return 1; }
  uint32_t OwnEffectiveUid() const override { return 1000; }
  std::optional<uint32_t> EffectiveUid(int pid) const override {
    if (pid == 2) return 1000;
    return std::nullopt;
  }
  std::string ImageName(int) const override { return {}; }
};

// Checks one direction only: the fast parser may refuse any text, but what it accepts must be an
// object with the same keys and values for the general parser.
void CheckAgainstGeneralParser(std::string_view text) {
  auto flat = ParseFlatObject(text);
  if (!flat) return;
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) std::abort();
  for (size_t i = 0; i < flat->Count(); ++i)
    if (!j.contains(flat->KeyAt(i))) std::abort();
  // The general parser keeps the last of duplicate keys, so for {"a":1,"a":2} an accepting fast
  // parser must find 2. Counts are not compared for that reason.
  for (auto it = j.begin(); it != j.end(); ++it) {
    const FlatValue* v = flat->Find(it.key());
    if (!v) std::abort();
    switch (v->type) {
      case FlatValue::Type::kString:
        if (!it->is_string() || it->get_ref<const std::string&>() != v->text) std::abort();
        break;
      case FlatValue::Type::kNumber:
        // The doubles are compared exactly, so both parsers must round a number to the same value.
        if (!it->is_number() || it->get<double>() != v->number) std::abort();
        break;
      case FlatValue::Type::kBool:
        if (!it->is_boolean() || it->get<bool>() != v->boolean) std::abort();
        break;
      case FlatValue::Type::kNull:
        if (!it->is_null()) std::abort();
        break;
      case FlatValue::Type::kOther: std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckAgainstGeneralParser(text);

  // Built on the first input and kept for the whole process, so held keys and other state carry
  // over from one input to the next. The clock stands at 1000.
  static InputInjector* injector = [] {
    auto* i = new InputInjector(std::make_unique<NullDesktop>(), std::make_unique<Processes>(), false,
                                [] { return uint64_t{1000}; });
    i->SetGeneration(3);
    i->SetPermissions(true, true, false);
    return i;
  }();
  // The 3 matches the generation set above.
  injector->Handle(text, 3);
  // The comma puts both calls under the if: lengths divisible by 7, including 0, release
  // everything and then set generation 3 again for the next input.
  if (size % 7 == 0) injector->ReleaseAll(), injector->SetGeneration(3);
  return 0;
}
