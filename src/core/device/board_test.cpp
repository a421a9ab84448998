/*
 * Checks how serial ports are described, identified, narrowed and looked up, mostly on listings
 * built by hand so that the results do not depend on the hardware present. Small builders make
 * Port records for the tests of select, find and the id rule, while FixedEnumerator feeds raw
 * entries through ports(), which describes them before narrowing and sorting. The last tests put
 * pseudo-terminals and files behind KORL_EXTRA_PORTS. That variable belongs to the whole process,
 * so they set or clear it through a ScopedEnv object held for the length of the check.
 */
#include "core/device/board.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <unordered_set>

#include "core/base/files.hpp"
#include "core/base/json.hpp"
#include "support/pty_board.hpp"
#include "support/temp_home.hpp"

namespace korl_core::board {
namespace {

using espflash::Port;
using espflash::Usb;
using json::Json;

// The product id is fixed because these tests vary only the vendor and the serial number. Leaving
// the serial number out makes the path the port's id.
Port usb_port(std::string path, uint16_t vid, std::optional<std::string> serial = std::nullopt) {
  return Port{.path = std::move(path),
              .usb = Usb{.vid = vid, .pid = 0x1001, .serial_number = std::move(serial)},
              .description = ""};
}

// With no USB identity the port can never count as a development board, so it survives narrowing
// only when all is set.
Port plain_port(std::string path) {
  return Port{.path = std::move(path), .description = ""};
}

// Keeps the order, so a single comparison checks both which ports stayed and how they were sorted.
std::vector<std::string> paths(const std::vector<Port>& ports) {
  std::vector<std::string> out;
  for (const auto& p : ports) out.push_back(p.path);
  return out;
}

// Stands in for the operating system's listing, which on Linux can never produce macOS paths.
class FixedEnumerator final : public Enumerator {
 public:
  // Takes a Result, so a test can hand in either a vector of entries or a failure.
  explicit FixedEnumerator(Result<std::vector<Listed>> entries) : entries_(std::move(entries)) {}
  // Returns a copy, so one enumerator can serve several ports() calls with the same listing.
  Result<std::vector<Listed>> list() const override { return entries_; }

 private:
  Result<std::vector<Listed>> entries_;
};

TEST(BoardId, FileNameIsOneSafeFolderName) {
  struct Case {
    const char* id;
    const char* file_name;
  };
  // The literals with byte escapes are split because a hex escape runs on through any hex digits
  // that follow: "\xA9" directly before "1", or "\xAC" directly before "b", would be read as one
  // longer escape. In "a/../b" only the slashes are replaced, since dots are stripped at the ends
  // alone, which gives "a_.._b".
  const Case cases[] = {
      {"/dev/cu.usbmodem1101", "dev_cu.usbmodem1101"},
      {"F4:12:FA:11:22:33", "F4_12_FA_11_22_33"},
      {"58CF0123", "58CF0123"},
      {"_x.", "x"},
      {"-a-", "-a-"},
      {"\xC3\xA9"
       "1",
       "1"},  // é1: one "_" for the two-byte character, then stripped
      {"a\xE2\x82\xAC"
       "b",
       "a_b"},  // a€b
      {"._._", ""},
      {"..", ""},
      {"", ""},
      {"a/../b", "a_.._b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BoardId(c.id).file_name(), c.file_name) << c.id;
  }
}

TEST(BoardId, ComparesExactlyAndWritesBareString) {
  EXPECT_NE(BoardId("58CF0123"), BoardId("58cf0123"));
  // The second "a" is dropped and "A" stays, so the hash and the equality agree on exact bytes.
  std::unordered_set<BoardId> ids{BoardId("a"), BoardId("a"), BoardId("A")};
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(fmt::format("[{}]", BoardId("58CF0123")), "[58CF0123]");
  EXPECT_EQ(json::compact(Json(BoardId("58CF0123"))), R"("58CF0123")");
  auto back = board_id_from_json(Json("x y"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, BoardId("x y"));
  // A number is refused, not turned into the text "5".
  EXPECT_FALSE(board_id_from_json(Json(5)));
}

TEST(BoardIdOfPort, SerialNumberTrimmedElsePath) {
  struct Case {
    Port port;
    const char* id;
  };
  // A serial number of blanks counts as none: trimming the three spaces leaves nothing, so the id
  // falls back to the path, just as it does for a port without a serial number or without a USB
  // identity.
  const Case cases[] = {
      {usb_port("/dev/ttyACM0", 0x303A, " 58CF0123\n"), "58CF0123"},
      {usb_port("/dev/ttyACM0", 0x303A, "\u00A058CF\u3000"), "58CF"},  // Unicode white space
      {usb_port("/dev/ttyACM0", 0x303A, "   "), "/dev/ttyACM0"},
      {usb_port("/dev/ttyACM0", 0x303A), "/dev/ttyACM0"},
      {plain_port("/dev/rfcomm0"), "/dev/rfcomm0"},
      // A board id filled in by a holder does not change the rule.
      {Port{.path = "/dev/x", .description = "", .board_id = "other"}, "/dev/x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(config::board_id(c.port), BoardId(c.id)) << c.port.path;
  }
}

TEST(PortOfListing, DescribesByKindAndWarnsForCh34x) {
  struct Case {
    Listed entry;
    const char* description;
  };
  // Manufacturer and product are trimmed and joined by one space, and an absent or empty one
  // leaves no stray space behind. A USB port with neither gets an empty description, not the text
  // for an unknown type.
  const Case cases[] = {
      {{"/dev/ttyACM0", Listed::Kind::usb,
        Usb{.vid = 0x303A,
            .pid = 0x1001,
            .manufacturer = "  Espressif ",
            .product = "USB JTAG/serial debug unit"}},
       "Espressif USB JTAG/serial debug unit"},
      {{"/dev/ttyUSB0", Listed::Kind::usb, Usb{.vid = 0x10C4, .pid = 1, .product = "CP2102N"}},
       "CP2102N"},
      {{"/dev/ttyUSB1", Listed::Kind::usb, Usb{.vid = 0x10C4, .pid = 1, .manufacturer = ""}}, ""},
      {{"/dev/ttyUSB2", Listed::Kind::usb, Usb{.vid = 0x10C4, .pid = 1}}, ""},
      {{"/dev/ttyS4", Listed::Kind::pci, std::nullopt}, "PCI serial port"},
      {{"/dev/rfcomm0", Listed::Kind::bluetooth, std::nullopt}, "Bluetooth serial port"},
      {{"/dev/ttyS0", Listed::Kind::unknown, std::nullopt}, "Unknown type of port"},
  };
  for (const Case& c : cases) {
    Port p = port(c.entry);
    EXPECT_EQ(p.path, c.entry.path);
    EXPECT_EQ(p.description, c.description) << c.entry.path;
    EXPECT_EQ(p.usb, c.entry.usb);
    // The id stays unset here because config::board_id works it out from the serial number and
    // path when it is needed.
    EXPECT_FALSE(p.board_id);
    EXPECT_FALSE(p.warning);
  }
  // The USB strings are kept as they came, untrimmed.
  EXPECT_EQ(port(cases[0].entry).usb->manufacturer, "  Espressif ");

  Port wch = port({"/dev/cu.usbmodem5A7A0", Listed::Kind::usb, Usb{.vid = 0x1A86, .pid = 2}});
  ASSERT_TRUE(wch.warning);
  // Compared with what PortWarning::of returns, not with fixed text, so the wording can change
  // without breaking this test.
  EXPECT_EQ(wch.warning, espflash::PortWarning::of(&*wch.usb, wch.path, true));
}

TEST(SelectPorts, DropsTwinsNarrowsSortsAndDeduplicates) {
  // Out of order on purpose. The port with vendor 0x2341 and the Bluetooth pair are not
  // development boards, so they separate the narrowed listing from the full one.
  const std::vector<Port> listing = {
      usb_port("/dev/tty.usbmodem1101", 0x303A),
      usb_port("/dev/cu.usbmodem1101", 0x303A),
      usb_port("/dev/cu.usbserial-110", 0x10C4),
      usb_port("/dev/cu.usbserial-10", 0x1A86),
      usb_port("/dev/cu.arduino", 0x2341),
      plain_port("/dev/cu.Bluetooth-Incoming-Port"),
      plain_port("/dev/tty.Bluetooth-Incoming-Port"),
      usb_port("/dev/cu.ab", 0x0403),
      usb_port("/dev/cu.a", 0x067B),
  };
  // Byte order puts a path before any longer path that begins with it: "cu.a" before "cu.ab", and
  // "usbserial-10" before "usbserial-110".
  EXPECT_EQ(paths(select(listing, /*all=*/false, /*drop_twins=*/true)),
            (std::vector<std::string>{"/dev/cu.a", "/dev/cu.ab", "/dev/cu.usbmodem1101",
                                      "/dev/cu.usbserial-10", "/dev/cu.usbserial-110"}));
  // Setting all turns off the narrowing but not the dropping of twins: nine entries lose the two
  // under /dev/tty. and seven remain. "Bluetooth" comes first because a capital B sorts before
  // every lower-case letter.
  EXPECT_EQ(paths(select(listing, /*all=*/true, /*drop_twins=*/true)),
            (std::vector<std::string>{"/dev/cu.Bluetooth-Incoming-Port", "/dev/cu.a", "/dev/cu.ab",
                                      "/dev/cu.arduino", "/dev/cu.usbmodem1101",
                                      "/dev/cu.usbserial-10", "/dev/cu.usbserial-110"}));
  EXPECT_EQ(paths(select({usb_port("/dev/tty.x", 0x303A)}, true, false)),
            std::vector<std::string>{"/dev/tty.x"});

  // Of equal paths the first listed stays.
  std::vector<Port> twice = {usb_port("/dev/ttyACM0", 0x303A, "first"),
                             usb_port("/dev/ttyACM0", 0x303A, "second")};
  // Both entries have the same sort key, so only a stable sort guarantees that "first" is still
  // ahead when duplicates are dropped. Otherwise the surviving serial number, and with it the
  // board's id, could change.
  auto kept = select(twice, false, true);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].usb->serial_number, "first");
}

TEST(FindPort, ByPathTwinThenExactBoardId) {
  const std::vector<Port> only_cu = {usb_port("/dev/cu.usbmodem1101", 0x303A, "58CF0123"),
                                     usb_port("/dev/cu.", 0x303A)};
  // Copies the path out, because the pointer from find leads into the vector, which is a temporary
  // in the last check below. A miss becomes "none" so that it can be compared as text.
  auto found = [](const std::vector<Port>& ports, std::string_view q) -> std::string {
    const Port* p = find(ports, q);
    return p ? p->path : "none";
  };
  EXPECT_EQ(found(only_cu, "/dev/cu.usbmodem1101"), "/dev/cu.usbmodem1101");
  EXPECT_EQ(found(only_cu, "/dev/tty.usbmodem1101"), "/dev/cu.usbmodem1101");
  // The twin rule only swaps the prefix, so it holds even when nothing follows it.
  EXPECT_EQ(found(only_cu, "/dev/tty."), "/dev/cu.");
  EXPECT_EQ(found(only_cu, "58CF0123"), "/dev/cu.usbmodem1101");
  EXPECT_EQ(found(only_cu, "58cf0123"), "none");
  EXPECT_EQ(found(only_cu, "/dev/ttyACM9"), "none");

  const std::vector<Port> both = {usb_port("/dev/cu.usbmodem1101", 0x303A),
                                  usb_port("/dev/tty.usbmodem1101", 0x303A)};
  // The exact path wins although the /dev/cu. twin stands earlier in the list.
  EXPECT_EQ(found(both, "/dev/tty.usbmodem1101"), "/dev/tty.usbmodem1101");
  EXPECT_EQ(found({}, "x"), "none");
}

TEST(ListPorts, NarrowsTheEnumeratorsListing) {
  // ports() adds the extra ports to any enumerator's listing, so a value left in the surrounding
  // environment would change the expected paths.
  korl_test::ScopedEnv no_extra("KORL_EXTRA_PORTS", std::nullopt);
  FixedEnumerator machine(std::vector<Listed>{
      {"/dev/tty.usbmodem1101", Listed::Kind::usb, Usb{.vid = 0x303A, .pid = 0x1001}},
      {"/dev/cu.usbmodem1101", Listed::Kind::usb, Usb{.vid = 0x303A, .pid = 0x1001}},
      {"/dev/cu.uno", Listed::Kind::usb, Usb{.vid = 0x2341, .pid = 0x43}},
      {"/dev/cu.Bluetooth", Listed::Kind::bluetooth, std::nullopt},
  });
  auto boards = ports(false, machine);
  ASSERT_TRUE(boards) << boards.error().debug();
  // Of four entries one is left: the /dev/tty. twin is dropped, and the 0x2341 and Bluetooth ports
  // are narrowed away.
  EXPECT_EQ(paths(*boards), std::vector<std::string>{"/dev/cu.usbmodem1101"});
  auto every = ports(true, machine);
  ASSERT_TRUE(every);
  EXPECT_EQ(paths(*every),
            (std::vector<std::string>{"/dev/cu.Bluetooth", "/dev/cu.uno", "/dev/cu.usbmodem1101"}));
  EXPECT_EQ((*every)[0].description, "Bluetooth serial port");
}

TEST(ListPorts, FailureNamesTheListing) {
  // A failing enumerator fails the whole listing, and its detail ends up inside the sentence shown
  // to the person.
  FixedEnumerator broken(fail(Error{error::BoardUnreachable{
      .port = std::nullopt, .detail = "could not list the serial ports: no sysfs"}}));
  auto r = ports(true, broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::BoardUnreachable);
  EXPECT_EQ(r.error().message(),
            "could not talk to the board: could not list the serial ports: no sysfs. Check the "
            "cable, pick the port with `korl devices`, and make sure nothing else has it open.");
}

// The real machine's listing, with a pseudo-terminal put in front of it the way tests and people
// without hardware do.
TEST(ListPorts, ExtraPortsJoinTheMachinesListing) {
  korl_test::TempDir dir;
  korl_test::PtyBoard bare_pty("ttyBARE"), board_pty("ttyC6");
  const std::string bare = bare_pty.port().string(), board = board_pty.port().string();
  Json extra = Json::array();
  // The bare terminal has no USB identity, so it should show up only in the full listing. The
  // other has a development-board vendor and a padded serial number that must come out as the id
  // "PTY-C6".
  extra.push_back(Port{.path = bare, .description = "pseudo-terminal"});
  extra.push_back(Port{.path = board,
                       .usb = Usb{.vid = 0x303A, .pid = 0x1001, .serial_number = " PTY-C6 "},
                       .description = "simulated ESP32-C6"});
  korl_test::ScopedEnv env("KORL_EXTRA_PORTS", dir.write("ports.json", extra.dump()).string());

  auto every = ports(true);
  ASSERT_TRUE(every) << every.error().debug();
  // The real machine may have ports of its own, so the test looks for its two paths and does not
  // compare the whole list.
  const Port* p = find(*every, bare);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->description, "pseudo-terminal");
  ASSERT_NE(find(*every, board), nullptr);
  // Extra ports are added after the machine's, so this order holds in general only if sorting
  // follows the merge.
  EXPECT_TRUE(std::is_sorted(every->begin(), every->end(),
                             [](const Port& a, const Port& b) { return a.path < b.path; }));

  // Only the one with a development-board identity counts as attached.
  auto boards = ports(false);
  ASSERT_TRUE(boards);
  EXPECT_EQ(find(*boards, bare), nullptr);
  auto attached = config::attached();
  ASSERT_TRUE(attached) << attached.error().debug();
  auto it = std::find(attached->begin(), attached->end(),
                      config::Attached{.id = "PTY-C6", .path = board});
  EXPECT_NE(it, attached->end());
  EXPECT_EQ(find(*boards, "PTY-C6")->path, board);
}

TEST(ListPorts, ExtraPortsFileRules) {
  korl_test::TempDir dir;
  {
    korl_test::ScopedEnv unset("KORL_EXTRA_PORTS", std::nullopt);
    EXPECT_EQ(extra_ports()->size(), 0u);
  }
  {
    korl_test::ScopedEnv empty("KORL_EXTRA_PORTS", "");
    EXPECT_EQ(extra_ports()->size(), 0u);
  }
  {
    korl_test::ScopedEnv missing("KORL_EXTRA_PORTS", (dir / "absent.json").string());
    auto r = extra_ports();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
  }
  struct Bad {
    const char* content;
    const char* problem;
  };
  // One case for each stage that can fail: parsing, the outer array, and the fields of a record.
  // Ports are counted from one, so the second record, which lacks its description, is reported as
  // "port 2".
  const Bad bad[] = {
      {"[{\"path\":", "not valid JSON"},
      {R"({"path":"/dev/x","description":""})", "expected a JSON array of ports"},
      {R"([{"path":"/dev/x","usb":null,"description":"d"},{"path":"/dev/y"}])",
       "port 2: port has no `description`"},
  };
  for (const Bad& b : bad) {
    auto file = dir.write("bad.json", b.content);
    korl_test::ScopedEnv env("KORL_EXTRA_PORTS", file.string());
    // Goes through ports() to show that a bad file fails the whole listing, not only the extra
    // part.
    auto r = ports(true);
    ASSERT_FALSE(r) << b.content;
    EXPECT_EQ(r.error().code(), ErrorCode::Config);
    EXPECT_EQ(r.error().message(), file.string() + ": " + b.problem +
                                       ". Fix the file, or delete it to go back to the defaults.");
  }
  // Only a regular file is read. A name that is no file (a folder, /dev/null, a device that
  // never ends, a FIFO that would block the open) lists no extra ports, as a missing file does,
  // without reading it; a file far larger than any list of ports is refused.
  std::filesystem::path fifo = dir / "ports.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {dir.path().string(), std::string("/dev/null"),
                                 std::string("/dev/zero"), fifo.string()}) {
    korl_test::ScopedEnv env("KORL_EXTRA_PORTS", path);
    auto r = extra_ports();
    ASSERT_TRUE(r) << path << ": " << r.error().message();
    EXPECT_TRUE(r->empty()) << path;
  }
  // The brackets bring the file to two bytes over kTextLimit, yet the content is still a valid
  // empty array, so size is the only ground for refusing it.
  std::filesystem::path huge =
      dir.write("huge.json", "[" + std::string(files::kTextLimit, ' ') + "]");
  korl_test::ScopedEnv env("KORL_EXTRA_PORTS", huge.string());
  auto r = extra_ports();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Config);
  EXPECT_EQ(r.error().message(), huge.string() +
                                     ": larger than 16 MiB. Fix the file, or delete it to go back "
                                     "to the defaults.");
}

}  // namespace
}  // namespace korl_core::board
