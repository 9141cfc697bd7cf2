// members: a class's members as its type information describes them (the
// type library on Windows, the member tables elsewhere): kind and signature,
// one a line, in the interface's order.
#include <cstdio>
#include <string>

#include "ctl.h"

namespace brenikctl {
namespace {

// Creates an object of one of these classes and prints the kinds and signatures of its members,
// without opening a line. Run reduces the name given to its bare form, accepts it only if it is
// listed here, and builds the ProgID from it. The option's help and the error message spell out
// the same names by hand, so a change to this list has to be made there too.
const char* const kClasses[] = {"TolvaControlSystem", "TolNetInterface", "TolvaController", "TolAxis", "TolXYTable"};

class Members : public StandaloneCommand {
 public:
  void Add(CLI::App& app) override {
    app_ = app.add_subcommand("members", "a class's members with their kinds and signatures");
    app_->add_option("CLASS", class_, "TolvaControlSystem, TolNetInterface, TolvaController, TolAxis or TolXYTable")
        ->required();
  }
  bool Parsed() const override { return app_->parsed(); }

  int Run(Where&, const std::vector<std::string>& given) override {
    if (!given.empty()) throw BadArgument("members reads the library alone; it takes no " + given.front());
    std::string name = class_;
    const std::string prefix = "BrenikMotionCtrl.";
    // Accepts a full ProgID as well as the bare name: "BrenikMotionCtrl.TolAxis.1" loses its
    // prefix here and its ".1" on the next line, leaving "TolAxis".
    if (name.compare(0, prefix.size(), prefix) == 0) name.erase(0, prefix.size());
    // The size test keeps size() - 2 from wrapping around, which would make compare throw on a
    // one-letter name.
    if (name.size() > 2 && name.compare(name.size() - 2, 2, ".1") == 0) name.erase(name.size() - 2);
    bool known = false;
    for (const char* c : kClasses) known |= name == c;
    if (!known)
      throw BadArgument("members: no class " + class_ +
                        "; give TolvaControlSystem, TolNetInterface, TolvaController, TolAxis or TolXYTable");
    bmc::Ref<IDispatch> object;
    const HRESULT hr = bmc::CreateInstanceByProgID((prefix + name + ".1").c_str(), IID_IDispatch,
                                                   reinterpret_cast<void**>(object.put()));
    if (FAILED(hr)) throw Failure("members: cannot create " + name);
    const std::vector<bmc::MemberSignature> members = bmc::DescribeMembers(object.get());
    // Only a list with no members at all is a failure; if all were hidden, the class name alone
    // would be printed and the result would be 0.
    if (members.empty()) throw Failure("members: " + name + " has no type information");
    std::printf("%s\n", name.c_str());
    for (const bmc::MemberSignature& m : members) {
      if (m.hidden) continue;  // not for hosts, as the type library marks it
      std::printf("  %-6s %s\n", m.kind.c_str(), m.signature.c_str());
    }
    return 0;
  }

 private:
  CLI::App* app_ = nullptr;
  std::string class_;
};

}  // namespace

std::unique_ptr<StandaloneCommand> MakeMembersCommand() { return std::make_unique<Members>(); }

}  // namespace brenikctl
