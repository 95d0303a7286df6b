// Starting the GUI thread: a detached thread with a 2 MiB stack, which the standard
// library cannot ask for; CreateThread on Windows, pthreads elsewhere.
#include "desktop/gui.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include "base/output.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace quillmar {
namespace {

// The stack size requested for the GUI thread, which std::thread offers no way to set.
constexpr std::size_t GUI_STACK_SIZE = 2 * 1024 * 1024;

// A GUI thread that cannot be started ends the whole process after printing the system's message.
[[noreturn]] void thread_spawn_failed(int code) {
  print_err("failed to spawn thread: " + std::system_category().message(code) + "\n");
  std::abort();
}

#ifdef _WIN32
DWORD WINAPI gui_main(LPVOID raw) {
  // The thread takes ownership of the heap context and frees it once run_gui returns.
  std::unique_ptr<GuiContext> context(static_cast<GuiContext*>(raw));
  run_gui(std::move(*context));
  return 0;
}
#else
void* gui_main(void* raw) {
  std::unique_ptr<GuiContext> context(static_cast<GuiContext*>(raw));
  run_gui(std::move(*context));
  return nullptr;
}
#endif

}  // namespace

void start_gui_thread(GuiContext context) {
  // The context is moved to the heap so it outlives this call; ownership passes to the thread only
  // after creation succeeds.
  auto owned = std::make_unique<GuiContext>(std::move(context));
#ifdef _WIN32
  HANDLE thread = CreateThread(nullptr, GUI_STACK_SIZE, gui_main, owned.get(),
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) thread_spawn_failed(static_cast<int>(GetLastError()));
  owned.release();
  // Closing the only handle detaches the thread; it keeps running.
  CloseHandle(thread);
#else
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, GUI_STACK_SIZE);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int error = pthread_create(&thread, &attributes, gui_main, owned.get());
  // The attributes are no longer needed once pthread_create has returned.
  pthread_attr_destroy(&attributes);
  if (error != 0) thread_spawn_failed(error);
  owned.release();
#endif
}

}  // namespace quillmar
