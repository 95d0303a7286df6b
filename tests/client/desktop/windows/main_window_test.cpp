/*
 * Drives the real main window through the TestWindow harness and checks several behaviours.
 * Creation lays out a fixed set of child controls and records the editable ones in WindowState.
 * The refresh timer copies shared state into the status lines, the list box and the tray tip.
 * WM_CLOSE only hides the window, while destruction removes the tray icon and signals exit once.
 * Settings and tray commands arrive as WM_COMMAND messages or through run_tray_command, and their
 * effects are read back from control texts, shared state, the reload and exit counters, the
 * clipboard and a live popup menu, which a thread timer finds and closes.
 */
#include "desktop/windows/main_window.hpp"

#include <gtest/gtest.h>

#include <map>

#include "desktop/status_texts.hpp"
#include "desktop/window_commands.hpp"
#include "desktop/windows/clipboard.hpp"
#include "desktop/windows/tray.hpp"
#include "desktop_test_support.hpp"
#include "proto/access.hpp"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using test::TestWindow;

// Upper bound for pump_until while it waits for the first timer tick, so a missing refresh ends as
// a failed assertion instead of a hung test.
constexpr auto WAIT = 10s;

// The 64-unit buffer keeps at most 63 characters plus the terminator; if the call fails, the
// zeroed buffer yields an empty string.
std::wstring class_name(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return name;
}

// Walks GW_CHILD and then GW_HWNDNEXT, so only direct children are collected, each once, in
// z-order; controls nested deeper are not seen.
std::vector<HWND> children(HWND parent) {
  std::vector<HWND> found;
  for (HWND child = GetWindow(parent, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT))
    found.push_back(child);
  return found;
}

// Passing the RECT as two POINTs maps both corners in one call; for example, a screen corner at
// (124,218) under a parent whose client origin is at (100,200) becomes (24,18).
RECT client_rect_of(HWND child) {
  RECT rect{};
  GetWindowRect(child, &rect);
  MapWindowPoints(HWND_DESKTOP, GetParent(child), reinterpret_cast<POINT*>(&rect), 2);
  return rect;
}

// One expected child: its class, text, the style bits that must be set, its client rectangle, its
// control id (0 where it has none), and the WindowState member that must hold its handle, or
// nullptr when the state keeps none.
struct ExpectedControl {
  const wchar_t* class_name;
  std::string text;
  DWORD style;
  RECT rect;
  int id;
  HWND WindowState::*kept;
};

TEST(MainWindow, IsCreatedHiddenWithItsControls) {
  // Enough rows for the list box to need its scroll bar, which it hides otherwise.
  TestWindow w({.prepare = [](SharedState& s) {
    std::vector<std::uint16_t> ports;
    for (std::uint16_t port = 1; port <= 20; ++port) ports.push_back(port);
    s.ports.set(ports);
  }});
  ASSERT_NE(w.window, nullptr);
  EXPECT_FALSE(IsWindowVisible(w.window));
  EXPECT_EQ(class_name(w.window), L"QuillmarNativeWindow");
  EXPECT_EQ(get_window_text(w.window), "Quillmar");
  RECT outer{};
  GetWindowRect(w.window, &outer);
  // The outer size, frame included, must equal the 650 by 570 passed at creation.
  EXPECT_EQ(outer.right - outer.left, 650);
  EXPECT_EQ(outer.bottom - outer.top, 570);
  // Masking with WS_OVERLAPPEDWINDOW requires every one of its bits to be set, whatever other
  // style bits the window also has.
  EXPECT_EQ(GetWindowLongW(w.window, GWL_STYLE) & WS_OVERLAPPEDWINDOW, WS_OVERLAPPEDWINDOW);
  // window_state reads back the pointer stored during creation, so it must be the very object the
  // harness owns.
  EXPECT_EQ(window_state(w.window), w.state.get());

  // The two status lines show the first refresh, not their creation texts.
  const ExpectedControl expected[] = {
      {L"Static", "Quillmar", 0, {24, 18, 584, 48}, 0, nullptr},
      {L"Static", "● 首次使用：请粘贴接入码", 0, {24, 56, 584, 80}, 0, &WindowState::status_label},
      {L"Static",
       "访问域名：desk.example.test",
       0,
       {24, 86, 604, 110},
       0,
       &WindowState::domain_label},
      {L"Static", "接入码（只保存在本机，不回显）", 0, {24, 125, 324, 147}, 0, nullptr},
      {L"Edit", "", WS_TABSTOP | ES_PASSWORD, {24, 150, 454, 180}, 0, &WindowState::invite_edit},
      {L"Button", "保存并连接", WS_TABSTOP, {466, 150, 596, 180}, 101, nullptr},
      {L"Static", "本地端口", 0, {24, 202, 184, 224}, 0, nullptr},
      {L"Edit", "", WS_TABSTOP | ES_NUMBER, {24, 228, 204, 258}, 0, &WindowState::port_edit},
      {L"Button", "添加映射", WS_TABSTOP, {216, 228, 321, 258}, 102, nullptr},
      {L"Button", "删除选中", WS_TABSTOP, {333, 228, 438, 258}, 103, nullptr},
      {L"Static", "访问密码（留空默认公开）", 0, {24, 274, 244, 296}, 0, nullptr},
      {L"Edit", "", WS_TABSTOP | ES_PASSWORD, {24, 298, 284, 328}, 0, &WindowState::password_edit},
      {L"Button", "设置密码", WS_TABSTOP, {296, 298, 396, 328}, 104, nullptr},
      {L"Button", "恢复公开", WS_TABSTOP, {408, 298, 508, 328}, 105, nullptr},
      {L"ListBox",
       "",
       WS_TABSTOP | WS_VSCROLL | LBS_NOTIFY,
       {24, 342, 596, 462},
       0,
       &WindowState::mapping_list},
      {L"Static",
       "默认允许所有访客访问；关闭窗口后程序继续在托盘运行。",
       0,
       {24, 472, 596, 496},
       0,
       &WindowState::message_label},
  };
  // An equal count plus a match for every expected entry means there are no missing and no extra
  // controls, since each entry has a distinct top-left corner.
  const std::vector<HWND> made = children(w.window);
  ASSERT_EQ(made.size(), std::size(expected));
  for (const auto& control : expected) {
    // Labels failures with the control's text and corner, because the loop runs over all sixteen
    // entries.
    SCOPED_TRACE(control.text + " at " + std::to_string(control.rect.left) + "," +
                 std::to_string(control.rect.top));
    HWND found = nullptr;
    RECT rect{};
    // Controls are matched by their top-left corner, not by creation order; if nothing matches,
    // found stays null and the ASSERT below stops before the last child's rect is used.
    for (HWND child : made) {
      rect = client_rect_of(child);
      if (rect.left == control.rect.left && rect.top == control.rect.top) {
        found = child;
        break;
      }
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(rect.right, control.rect.right);
    // A list box without LBS_NOINTEGRALHEIGHT shows whole rows only.
    const bool list = std::wstring_view(control.class_name) == L"ListBox";
    // The list box may come out shorter than requested, rounded down to whole rows; every other
    // control must end exactly at the expected bottom.
    EXPECT_TRUE(list ? rect.bottom <= control.rect.bottom : rect.bottom == control.rect.bottom)
        << rect.bottom;
    EXPECT_EQ(_wcsicmp(class_name(found).c_str(), control.class_name), 0);
    EXPECT_EQ(get_window_text(found), control.text);
    const DWORD style = static_cast<DWORD>(GetWindowLongW(found, GWL_STYLE));
    // Only the listed bits, plus WS_CHILD and WS_VISIBLE, are required; extra style bits on a
    // control are accepted.
    EXPECT_EQ(style & (control.style | WS_CHILD | WS_VISIBLE),
              control.style | WS_CHILD | WS_VISIBLE);
    // Only edits and the list box carry the sunken client edge; statics and buttons must not.
    const bool edge = (GetWindowLongW(found, GWL_EXSTYLE) & WS_EX_CLIENTEDGE) != 0;
    const std::wstring name = control.class_name;
    EXPECT_EQ(edge, name == L"Edit" || name == L"ListBox");
    // Buttons carry their command ids 101 to 105; statics, edits and the list box are expected
    // with id 0.
    EXPECT_EQ(GetDlgCtrlID(found), control.id);
    // For kept controls the member pointer must resolve to this exact handle, so code that reads
    // WindowState addresses the right control.
    if (control.kept != nullptr) {
      EXPECT_EQ(w.state.get()->*control.kept, found);
    }
  }
}

// With nullptr as the creation parameter, the window has no WindowState to attach, so creation
// must fail and CreateWindowExW must return null.
TEST(MainWindow, WithoutAStateItCannotBeCreated) {
  TestWindow w;  // registers the class
  HWND window = CreateWindowExW(0, WINDOW_CLASS, WINDOW_TITLE, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                CW_USEDEFAULT, 650, 570, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  EXPECT_EQ(window, nullptr);
  // Clears any quit message the failed creation left on this thread, so it cannot reach a later
  // test's message loop.
  test::take_quit_message();
}

TEST(MainWindow, TrayIconIsAddedOnceAndModifiedOnlyWhenItsTextChanges) {
  TestWindow w;
  // The recorder logs every tray call; right after creation there must be exactly one, the
  // NIM_ADD.
  ASSERT_EQ(w.notify.records.size(), 1u);
  const auto& added = w.notify.records[0];
  EXPECT_EQ(added.message, static_cast<DWORD>(NIM_ADD));
  EXPECT_EQ(added.window, w.window);
  EXPECT_EQ(added.id, 1u);
  EXPECT_EQ(added.flags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP));
  EXPECT_EQ(added.callback_message, static_cast<UINT>(WM_APP + 1));
  EXPECT_EQ(added.icon, w.state->icon);
  EXPECT_EQ(added.tip, L"Quillmar · 正在启动…");
  // A true result means the notification area accepted the icon.
  EXPECT_TRUE(added.result) << "Wine's notification area took the icon";

  // The refresh timer runs on its own: the first tick brings the tray text up to date.
  ASSERT_TRUE(test::pump_until([&] { return w.notify.records.size() == 2; }, WAIT));
  EXPECT_EQ(w.notify.records[1].message, static_cast<DWORD>(NIM_MODIFY));
  EXPECT_EQ(w.notify.records[1].tip, L"Quillmar · 未配置接入码");
  EXPECT_EQ(w.state->tray_status, "未配置接入码");

  // Any timer id refreshes; an unchanged text leaves the icon alone.
  SendMessageW(w.window, WM_TIMER, 7, 0);
  EXPECT_EQ(w.notify.records.size(), 2u);
  // A connection error changes the status text, so the next refresh must modify the icon once
  // more.
  w.shared->connection_error.set("网关拒绝");
  SendMessageW(w.window, WM_TIMER, 7, 0);
  ASSERT_EQ(w.notify.records.size(), 3u);
  EXPECT_EQ(w.notify.records[2].message, static_cast<DWORD>(NIM_MODIFY));
  EXPECT_EQ(w.notify.records[2].tip, L"Quillmar · 连接异常：网关拒绝");
  // The status label shows the bare error, while the tip puts the fixed prefix in front of it.
  EXPECT_EQ(get_window_text(w.state->status_label), "网关拒绝");
  // KillTimer succeeds only if the timer exists, which proves it is still armed after the manual
  // ticks; it also stops the timer before teardown.
  EXPECT_TRUE(KillTimer(w.window, REFRESH_TIMER_ID)) << "the refresh timer is set";
}

TEST(MainWindow, CloseKeepsEverythingAndDestroyRemovesTheIconAndSendsOneExit) {
  TestWindow w;
  SendMessageW(w.window, WM_CLOSE, 0, 0);
  // Dispatches anything the close posted before the checks below, so a deferred destroy or delete
  // would show up here.
  test::pump_messages();
  EXPECT_TRUE(IsWindow(w.window));
  EXPECT_FALSE(IsWindowVisible(w.window));
  EXPECT_EQ(w.exits(), 0);
  for (const auto& record : w.notify.records)
    EXPECT_NE(record.message, static_cast<DWORD>(NIM_DELETE));

  // Destruction, not closing, is what removes the icon with the same id and window, counts one
  // exit and posts the quit message.
  ASSERT_TRUE(DestroyWindow(w.window));
  EXPECT_FALSE(IsWindow(w.window));
  ASSERT_FALSE(w.notify.records.empty());
  const auto& removed = w.notify.records.back();
  EXPECT_EQ(removed.message, static_cast<DWORD>(NIM_DELETE));
  EXPECT_EQ(removed.id, 1u);
  EXPECT_EQ(removed.window, w.window);
  EXPECT_TRUE(removed.result);
  EXPECT_EQ(w.exits(), 1);
  EXPECT_TRUE(test::take_quit_message());
}

// "退出 Quillmar" picked in the tray while the first-run question is open: the window
// is destroyed inside its own creation, and the thread ends as after any exit.
TEST(MainWindow, AnExitDuringTheFirstRunQuestionIsNoFailedCreation) {
  // offer_done false makes creation ask the first-run question; create false leaves it to
  // run_main_window to create the window.
  TestWindow w({.offer_done = false, .create = false});
  int questions = 0;
  w.state->message_box = [&](HWND owner, LPCWSTR, LPCWSTR, UINT) {
    ++questions;
    // The owner may have no state attached, in which case no command is run.
    WindowState* state = window_state(owner);
    if (state != nullptr) run_tray_command(owner, *state, CMD_EXIT);
    return 0;  // the box went with its owner, unanswered
  };
  // Empty stderr shows that run_main_window treats this destruction as an ordinary exit and
  // reports no failed creation.
  testing::internal::CaptureStderr();
  run_main_window(GetModuleHandleW(nullptr), *w.state);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(questions, 1);
  EXPECT_TRUE(w.state->destroyed);
  EXPECT_EQ(w.exits(), 1);
  EXPECT_EQ(w.notify.records.back().message, static_cast<DWORD>(NIM_DELETE));
  EXPECT_TRUE(test::take_quit_message());
}

TEST(MainWindow, DestroyAfterTheSupervisorIsGoneStillEndsTheLoop) {
  TestWindow w;
  // Dropping the receiving end leaves the exit signal with nobody to receive it; destruction must
  // still remove the icon and post the quit.
  w.exit_rx.reset();
  ASSERT_TRUE(DestroyWindow(w.window));
  EXPECT_EQ(w.notify.records.back().message, static_cast<DWORD>(NIM_DELETE));
  EXPECT_TRUE(test::take_quit_message());
}

// Each row is read into a string sized by LB_GETTEXTLEN; LB_GETTEXT's terminator lands on the
// string's own trailing null, so no extra unit stays in the row.
std::vector<std::string> list_rows(HWND list) {
  std::vector<std::string> rows;
  const LRESULT count = SendMessageW(list, LB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    std::wstring row(static_cast<std::size_t>(SendMessageW(list, LB_GETTEXTLEN, i, 0)), L'\0');
    SendMessageW(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(row.data()));
    rows.push_back(from_wide(row));
  }
  return rows;
}

TEST(MainWindow, RefreshRebuildsTheListOnlyWhenThePortsChange) {
  // Ports keep their given order (8080 before 22); port 22 has an access digest and 8080 has none,
  // which sets the marker on each row.
  TestWindow w({.prepare = [](SharedState& s) {
    s.ports.set({8080, 22});
    s.access.set({{22, std::string(64, 'a')}});
    s.targets.set({{8080, "192.168.1.9"}});
  }});
  HWND list = w.state->mapping_list;
  const std::vector<std::string> rows = {
      "本机 127.0.0.1:8080 [公开]    →    https://desk-8080.example.test",
      "本机 127.0.0.1:22 [访问密码]    →    https://desk-22.example.test",
  };
  EXPECT_EQ(list_rows(list), rows);
  EXPECT_EQ(w.state->listed_ports, (std::vector<std::uint16_t>{8080, 22}));

  // A digest change alone leaves the rows and the user's selection as they are.
  SendMessageW(list, LB_SETCURSEL, 1, 0);
  w.shared->access.set({{8080, std::string(64, 'b')}});
  SendMessageW(w.window, WM_TIMER, REFRESH_TIMER_ID, 0);
  EXPECT_EQ(list_rows(list), rows);
  EXPECT_EQ(SendMessageW(list, LB_GETCURSEL, 0, 0), 1);

  // A new port list triggers a rebuild, and the new sub value shows both in the row addresses and
  // in the domain label.
  w.shared->ports.set({3000});
  w.shared->sub.set("other");
  SendMessageW(w.window, WM_TIMER, REFRESH_TIMER_ID, 0);
  EXPECT_EQ(list_rows(list),
            std::vector<std::string>{
                "本机 127.0.0.1:3000 [公开]    →    https://other-3000.example.test"});
  EXPECT_EQ(get_window_text(w.state->domain_label), "访问域名：other.example.test");
}

// Sends the id as a BN_CLICKED notification with no control handle, the same way for buttons and
// menu ids.
void command(HWND window, int id) {
  SendMessageW(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), 0);
}

TEST(MainWindow, SettingsCommandsAsWindowMessages) {
  TestWindow w;
  const WindowState& s = *w.state;

  // Spaces around the code are trimmed before it is stored; the edit is cleared, so the code is
  // not shown again.
  set_window_text(s.invite_edit, "  CODE-1  ");
  command(w.window, ID_SAVE_INVITE);
  EXPECT_EQ(get_window_text(s.message_label), "接入码已保存，正在连接…");
  EXPECT_EQ(get_window_text(s.invite_edit), "");
  EXPECT_EQ(w.shared->invite.get(), "CODE-1");
  // reloads() counts reload requests since its previous call, so each check below only sees the
  // commands sent after the last check.
  EXPECT_EQ(w.reloads(), 1);

  // Port 0 is out of range, so nothing is saved or reloaded.
  set_window_text(s.port_edit, "0");
  command(w.window, ID_ADD_MAPPING);
  EXPECT_EQ(get_window_text(s.message_label), "端口范围是 1 到 65535。");
  EXPECT_EQ(w.reloads(), 0);

  set_window_text(s.port_edit, "8080");
  set_window_text(s.password_edit, "pw");
  command(w.window, ID_ADD_MAPPING);
  set_window_text(s.port_edit, "22");
  command(w.window, ID_ADD_MAPPING);
  EXPECT_EQ(get_window_text(s.message_label), "端口映射已保存。");
  EXPECT_EQ(get_window_text(s.port_edit), "");
  EXPECT_EQ(get_window_text(s.password_edit), "");
  // Both adds requested a reload and cleared the port and password edits.
  EXPECT_EQ(w.reloads(), 2);
  EXPECT_EQ(list_rows(s.mapping_list).size(), 2u) << "the list follows at once";

  // Rows follow the port order 8080, 22, so row 1 selects port 22; the shared map then holds the
  // hash of the password, never the text.
  SendMessageW(s.mapping_list, LB_SETCURSEL, 1, 0);
  set_window_text(s.password_edit, "secret");
  command(w.window, ID_SET_PASSWORD);
  EXPECT_EQ(get_window_text(s.message_label), "访问密码已保存。");
  EXPECT_EQ(w.shared->access.get().at(22), hash_access_password("secret"));

  // Row 0 is port 8080; making it public drops its digest, which is why the saved text below lists
  // access only for 22.
  SendMessageW(s.mapping_list, LB_SETCURSEL, 0, 0);
  command(w.window, ID_MAKE_PUBLIC);
  EXPECT_EQ(get_window_text(s.message_label), "已恢复公开访问。");

  SendMessageW(s.mapping_list, LB_SETCURSEL, 0, 0);
  command(w.window, ID_DELETE_MAPPING);
  EXPECT_EQ(get_window_text(s.message_label), "已删除端口 8080 的映射。");
  EXPECT_EQ(w.reloads(), 3);
  EXPECT_EQ(w.shared->ports.get(), std::vector<std::uint16_t>{22});
  // The saved key text lists the invite, one access line per protected port and the remaining
  // ports, each line ending in a newline.
  EXPECT_EQ(w.key_text(), test::KEY_START + "invite=CODE-1\n" +
                              "access=22=" + hash_access_password("secret") + "\nports=22\n");

  // Nothing selected: delete does nothing and says nothing.
  SendMessageW(s.mapping_list, LB_SETCURSEL, static_cast<WPARAM>(-1), 0);
  set_window_text(s.message_label, "");
  command(w.window, ID_DELETE_MAPPING);
  EXPECT_EQ(get_window_text(s.message_label), "");
  EXPECT_EQ(w.reloads(), 0);
}

// --- the tray menu -----------------------------------------------------------------

struct ShownItem {
  bool separator;
  UINT id;
  std::string text;
  UINT state;  // MF_GRAYED, MF_CHECKED
};

// Items are read by position; cch caps the text at 256 units, and the state is reduced to grayed
// and checked so other state bits don't affect comparisons.
std::vector<ShownItem> menu_contents(HMENU menu) {
  std::vector<ShownItem> items;
  const int count = GetMenuItemCount(menu);
  for (int i = 0; i < count; ++i) {
    wchar_t text[256] = {};
    MENUITEMINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STATE | MIIM_STRING;
    info.dwTypeData = text;
    info.cch = 256;
    GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info);
    items.push_back({(info.fType & MFT_SEPARATOR) != 0, info.wID, from_wide(text),
                     info.fState & (MF_GRAYED | MF_CHECKED)});
  }
  return items;
}

// No access address grays the copy item, being installed grays the install item, and the desktop
// link is checked while autostart is not.
TEST(TrayMenu, PopupMenuHoldsTheItemsInOrderWithTheirFlags) {
  const auto items = tray_menu_items({.status_text = "正在连接…",
                                      .has_access_url = false,
                                      .installed = true,
                                      .desktop_link = true,
                                      .autostart = false});
  HMENU menu = create_tray_menu(items);
  const auto shown = menu_contents(menu);
  DestroyMenu(menu);
  // The eleven entries are eight items and three separators.
  ASSERT_EQ(shown.size(), 11u);
  struct Expected {
    bool separator;
    UINT id;
    std::string text;
    UINT state;
  };
  // The status line comes first and is always grayed, and exit is last.
  const Expected expected[] = {
      {false, 0, "正在连接…", MF_GRAYED},
      {true, 0, "", 0},
      {false, 201, "打开控制台", 0},
      {false, 203, "复制访问地址", MF_GRAYED},
      {false, 204, "打开配置目录", 0},
      {true, 0, "", 0},
      {false, 205, "已安装到本机", MF_GRAYED},
      {false, 206, "桌面快捷方式", MF_CHECKED},
      {false, 207, "开机启动", 0},
      {true, 0, "", 0},
      {false, 202, "退出 Quillmar", 0},
  };
  for (std::size_t i = 0; i < shown.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(shown[i].separator, expected[i].separator);
    if (expected[i].separator) continue;
    EXPECT_EQ(shown[i].id, expected[i].id);
    EXPECT_EQ(shown[i].text, expected[i].text);
    EXPECT_EQ(shown[i].state, expected[i].state);
  }
}

// What the thread timer below saw of an open popup menu before it closed it.
std::optional<std::vector<ShownItem>> popup_seen;

// Thread timer callback that runs while the popup's own modal loop dispatches messages; it finds
// the visible menu window by the system class "#32768", records its items, then dismisses it with
// EndMenu.
void CALLBACK close_open_menu(HWND, UINT, UINT_PTR, DWORD) {
  HWND popup = FindWindowW(L"#32768", nullptr);
  // No visible popup yet: nothing is recorded and the next tick tries again.
  if (popup == nullptr || !IsWindowVisible(popup)) return;
  auto* menu = reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0));
  popup_seen = menu != nullptr ? menu_contents(menu) : std::vector<ShownItem>{};
  EndMenu();
}

TEST(TrayMenu, OnlyReleasingTheRightButtonOpensIt) {
  TestWindow w({.prepare = [](SharedState& s) { s.ports.set({8080}); }});
  popup_seen.reset();
  // A thread timer with no window, firing every 50 ms on this thread.
  UINT_PTR watcher = SetTimer(nullptr, 0, 50, close_open_menu);
  // None of these tray events may open the menu, so nothing is recorded.
  for (LPARAM event : {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_MOUSEMOVE, WM_RBUTTONDOWN}) {
    SendMessageW(w.window, WM_TRAY_CALLBACK, TRAY_ICON_ID, event);
    test::pump_messages();
  }
  EXPECT_FALSE(popup_seen.has_value());

  // Returns only after the menu's modal loop has ended, which here is when the timer closes it.
  SendMessageW(w.window, WM_TRAY_CALLBACK, TRAY_ICON_ID, WM_RBUTTONUP);  // returns once closed
  KillTimer(nullptr, watcher);
  ASSERT_TRUE(popup_seen.has_value()) << "no menu was shown";
  ASSERT_EQ(popup_seen->size(), 11u);
  // The first item shows the live status; no invite is set in this harness.
  EXPECT_EQ((*popup_seen)[0].text, "未配置接入码");
  EXPECT_EQ((*popup_seen)[3].id, 203u);
  EXPECT_EQ((*popup_seen)[3].state, 0u) << "8080 gives an address to copy";
  EXPECT_EQ((*popup_seen)[10].id, 202u);
  // A dismissed menu makes no choice, so the window is not destroyed and no exit is counted.
  EXPECT_TRUE(IsWindow(w.window)) << "a dismissed menu runs no command";
  EXPECT_EQ(w.exits(), 0);
}

// Returns nullopt when the clipboard can't be opened or holds no Unicode text.
std::optional<std::wstring> clipboard_text() {
  if (!OpenClipboard(nullptr)) return std::nullopt;
  std::optional<std::wstring> text;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT); data != nullptr) {
    if (auto* units = static_cast<const wchar_t*>(GlobalLock(data)); units != nullptr) {
      text = units;
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return text;
}

TEST(TrayCommands, CopyPutsTheAccessAddressOnTheClipboard) {
  TestWindow w;
  // A known value is placed first, so a copy that does nothing can be told apart from one that
  // does.
  copy_to_clipboard(w.window, "before");
  run_tray_command(w.window, *w.state, CMD_COPY_URL);
  EXPECT_EQ(clipboard_text(), L"before") << "no address, nothing copied";

  w.shared->ports.set({8080});
  run_tray_command(w.window, *w.state, CMD_COPY_URL);
  EXPECT_EQ(clipboard_text(), L"https://desk-8080.example.test");

  // A character outside the BMP must round-trip, which proves the UTF-16 conversion writes
  // surrogate pairs.
  copy_to_clipboard(w.window, "访问 \U0001F600");
  EXPECT_EQ(clipboard_text(), L"访问 \U0001F600");
}

TEST(TrayCommands, ExitEndsTheWindowAndOtherIdsDoNothing) {
  TestWindow w;
  // Id 0, the unused 208 and a window button id are all ignored by the tray command runner.
  for (int id : {0, 208, ID_SAVE_INVITE}) run_tray_command(w.window, *w.state, id);
  SendMessageW(w.window, WM_COMMAND, CMD_COPY_URL, 0);  // a menu-only command
  EXPECT_TRUE(IsWindow(w.window));
  EXPECT_EQ(w.exits(), 0);
  EXPECT_EQ(w.reloads(), 0);

  // Exit destroys the window synchronously and counts one exit.
  run_tray_command(w.window, *w.state, CMD_EXIT);
  EXPECT_FALSE(IsWindow(w.window));
  EXPECT_EQ(w.exits(), 1);
}

TEST(MainWindow, ExitCommandAsAWindowMessage) {
  TestWindow w;
  // Exit is also accepted as a window command, with the same effect as from the tray.
  SendMessageW(w.window, WM_COMMAND, MAKEWPARAM(CMD_EXIT, BN_CLICKED), 0);
  EXPECT_FALSE(IsWindow(w.window));
  EXPECT_EQ(w.exits(), 1);
  EXPECT_TRUE(test::take_quit_message());
}

TEST(TrayTip, CutToTheFirst127Units) {
  const std::wstring prefix = L"Quillmar · ";
  EXPECT_EQ(tray_tip("正在连接…"), prefix + L"正在连接…");
  // The tip is capped at 127 units; the 11-unit prefix leaves 116 of the 200 x characters.
  EXPECT_EQ(tray_tip(std::string(200, 'x')), prefix + std::wstring(127 - prefix.size(), L'x'));
  // A surrogate pair on the 127th and 128th unit keeps only its first half.
  const std::string status = std::string(127 - prefix.size() - 1, 'a') + "\U0001F600";
  const std::wstring tip = tray_tip(status);
  ASSERT_EQ(tip.size(), 127u);
  EXPECT_EQ(tip.back(), static_cast<wchar_t>(0xD83D));
}

TEST(WideText, ConvertsBothWaysAndReplacesUnpairedSurrogates) {
  EXPECT_EQ(to_wide(""), L"");
  EXPECT_EQ(to_wide("a\U0001F600\u00e9"), (std::wstring{L'a', 0xD83D, 0xDE00, 0xE9}));
  EXPECT_EQ(from_wide(std::wstring{L'a', 0xD83D, 0xDE00}), "a\U0001F600");
  // An unpaired high surrogate becomes U+FFFD and the following character is kept.
  EXPECT_EQ(from_wide(std::wstring{L'a', 0xD800, L'b'}), "a\uFFFDb");
  EXPECT_EQ(from_wide(std::wstring{0xDC00}), "\uFFFD");
  EXPECT_TRUE(is_valid_utf16(L"访问"));
  EXPECT_FALSE(is_valid_utf16(std::wstring{L'a', 0xD800}));

  TestWindow w;
  // Set with SetWindowTextW directly so that the lone low surrogate reaches the control unchanged;
  // reading it back must replace it.
  const wchar_t unpaired[] = {L'x', 0xDFFF, L'y', 0};
  SetWindowTextW(w.state->message_label, unpaired);
  EXPECT_EQ(get_window_text(w.state->message_label), "x\uFFFDy");
  set_window_text(w.state->message_label, "访问 \U0001F600");
  EXPECT_EQ(get_window_text(w.state->message_label), "访问 \U0001F600");
}

}  // namespace
}  // namespace quillmar
