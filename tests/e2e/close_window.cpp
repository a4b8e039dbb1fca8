// close_window WINDOW: asks the program that owns WINDOW (an X window id as xwininfo prints
// it) to close it, as a window manager's close button does: with the WM_DELETE_WINDOW
// message of the WM_PROTOCOLS protocol, on the X server named by DISPLAY. The private X
// server of the tests runs no window manager that could be asked instead.
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct Disconnect {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection,
      xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  if (reply == nullptr) {
    return XCB_ATOM_NONE;
  }
  xcb_atom_t found = reply->atom;
  std::free(reply);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: close_window WINDOW\n");
    return 2;
  }
  char* end = nullptr;
  errno = 0;
  unsigned long window = std::strtoul(argv[1], &end, 0);
  if (errno != 0 || end == argv[1] || *end != '\0' || window == 0 || window > 0xFFFFFFFFul) {
    std::fprintf(stderr, "close_window: not a window id: %s\n", argv[1]);
    return 2;
  }
  std::unique_ptr<xcb_connection_t, Disconnect> connection(xcb_connect(nullptr, nullptr));
  if (xcb_connection_has_error(connection.get()) != 0) {
    std::fprintf(stderr, "close_window: cannot connect to the X server\n");
    return 1;
  }
  xcb_atom_t protocols = atom(connection.get(), "WM_PROTOCOLS");
  xcb_atom_t deleteWindow = atom(connection.get(), "WM_DELETE_WINDOW");
  if (protocols == XCB_ATOM_NONE || deleteWindow == XCB_ATOM_NONE) {
    std::fprintf(stderr, "close_window: the X server names no window protocols\n");
    return 1;
  }

  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = static_cast<xcb_window_t>(window);
  message.type = protocols;
  message.data.data32[0] = deleteWindow;
  message.data.data32[1] = XCB_CURRENT_TIME;
  // With no event mask the message goes to the window's own program.
  xcb_void_cookie_t sent =
      xcb_send_event_checked(connection.get(), 0, message.window, XCB_EVENT_MASK_NO_EVENT,
                             reinterpret_cast<const char*>(&message));
  if (xcb_generic_error_t* error = xcb_request_check(connection.get(), sent)) {
    std::fprintf(stderr, "close_window: the X server refused the message (error %d)\n",
                 error->error_code);
    std::free(error);
    return 1;
  }
  return 0;
}
