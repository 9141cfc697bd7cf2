// Trace lines of the registry and the network interface object: the prefix
// "file(line) : ", entry and exit on success, only the entry on failure.
#include <gtest/gtest.h>

#include <regex>

#include "runtime/trace.h"
#include "server/mcnetinterface.h"
#include "server/pc.h"
#include "support/com_helpers.h"

namespace bmc::test {
namespace {

// This program's own objects, whose trace sink the test sets (on Windows,
// objects made by ProgID live in the registered module instead).
class Capture {
 public:
  Capture() {
    trace::SetSink([this](const std::string& line) { lines.push_back(line); });
  }
  ~Capture() { trace::SetSink({}); }
  // The lines without their "file(line) : " prefix, checking the prefix.
  std::vector<std::string> Texts() const {
    static const std::regex prefix(R"(^.+\(\d+\) : )");
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      std::smatch m;
      EXPECT_TRUE(std::regex_search(l, m, prefix)) << l;
      out.push_back(m.suffix());
    }
    return out;
  }
  std::vector<std::string> lines;
};

Ref<TolNetInterface> LocalNet() {
  Ref<TolNetInterface> net;
  EXPECT_EQ(S_OK, CTolNetInterface::Create(TolNetInterface::Iid(), reinterpret_cast<void**>(net.put())));
  return net;
}

TEST(Trace, MemberWritesEntryAndExitOrOnlyEntryOnFailure) {
  auto net = LocalNet();
  Bstr good("RS232"), bad("X");
  {
    Capture c;
    ASSERT_EQ(S_OK, net->put_NetworkType(good.get()));
    // The transport made on the way traces too; the member's lines frame it.
    const auto t = c.Texts();
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ("CTolNetInterface::put_NetworkType() - entry\n", t.front());
    EXPECT_EQ("CTolNetInterface::put_NetworkType() - exit\n", t.back());
  }
  {
    Capture c;
    ASSERT_EQ(E_FAIL, net->put_NetworkType(bad.get()));
    const auto t = c.Texts();
    EXPECT_EQ("CTolNetInterface::put_NetworkType() - entry\n", t.front());
    for (const auto& line : t) EXPECT_EQ(std::string::npos, line.find("put_NetworkType() - exit")) << line;
  }
  {
    Capture c;
    net->put_PexaBaudrate(1, 1);  // no port open: fails
    const auto t = c.Texts();
    EXPECT_EQ("CTolNetInterface::put_PexaBaudrate() - entry\n", t.front());
    EXPECT_NE("CTolNetInterface::put_PexaBaudrate() - exit\n", t.back());
  }
}

TEST(Trace, RegistryLinesNameNoParenthesesOrTheParameterType) {
  CPC::Delete();
  auto net = LocalNet();  // any object serves as a system key here
  Capture c;
  CPC* registry = CPC::Instance();
  ASSERT_NE(nullptr, registry);
  CPC::Instance();
  TolNetInterface* found = registry->GetNetInterface(net.get());
  if (found) found->Release();
  CPC::Delete();
  std::vector<std::string> cpc;
  for (const auto& t : c.Texts())
    if (t.rfind("CPC::", 0) == 0) cpc.push_back(t);
  EXPECT_EQ(
      (std::vector<std::string>{
          "CPC::Instance - entry\n", "CPC::Instance - new instance created\n", "CPC::Instance - exit\n",
          "CPC::Instance - entry\n", "CPC::Instance - exit\n", "CPC::GetNetInterface(TolvaControlSystem*) - entry\n",
          "CPC::GetNetInterface(TolvaControlSystem*) - exit\n", "CPC::Delete - entry\n", "CPC::Delete - exit\n"}),
      cpc);
}

}  // namespace
}  // namespace bmc::test
