// DirectInput as the game drives it, headless: no window and no cooperative level, so acquiring may
// fail, which is recorded; the state poll is what matters, and it runs either way. Whether an object
// is the plug-in's wrapper is told by the module that holds its vtable.
#include "direct_input.h"

#include <dinput.h>

#include <string>

#include "game_clock.h"
#include "platform/host.h"
#include "results.h"
#include "slots.h"

namespace direct_input {
namespace {

IDirectInput8A* interface_ = nullptr;
IDirectInputDevice8A* mouse = nullptr;
IDirectInputDevice8A* keyboard = nullptr;

// Timing of the system mouse's own GetDeviceState, behind whatever wraps it: dinput8 gives every
// mouse object one vtable, so a timer placed in its GetDeviceState slot sees the plug-in's forward.
constexpr int get_device_state_slot = 9;  // IUnknown's 3, then GetCapabilities .. GetDeviceState
using GetDeviceStateFn = HRESULT(__stdcall*)(IDirectInputDevice8A*, DWORD, void*);
GetDeviceStateFn system_get_device_state = nullptr;
double device_poll_ms = -1;

HRESULT __stdcall timed_get_device_state(IDirectInputDevice8A* self, DWORD size, void* data) {
  const double start = game_clock::now_ms();
  const HRESULT result = system_get_device_state(self, size, data);
  device_poll_ms = game_clock::now_ms() - start;
  return result;
}

// The file name, without folder, of the module whose image holds the object's vtable.
std::string vtable_module(const void* object) {
  if (!object) return "-";
  const void* vtable = *static_cast<void* const*>(object);
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<const char*>(vtable), &module))
    return "unknown";
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(module, path, sizeof path);
  if (length == 0 || length >= sizeof path) return "unknown";
  const std::string name(path, length);
  return as_word(name.substr(name.find_last_of("\\/") + 1).c_str());
}

IDirectInputDevice8A* create_device(const char* what, REFGUID guid) {
  IDirectInputDevice8A* device = nullptr;
  const HRESULT result = interface_->CreateDevice(guid, &device, nullptr);
  if (FAILED(result)) device = nullptr;
  record("device %s %08lX %s", what, static_cast<unsigned long>(result), vtable_module(device).c_str());
  return device;
}

template <class Interface>
void release(const char* what, Interface*& object) {
  if (!object) return;
  record("release %s %lu", what, object->Release());
  object = nullptr;
}

// A mouse of dinput8's own, made directly (not through the game's slot), shows the shared vtable.
// dinput8 stays loaded: the game's own DirectInput lives in it.
void time_system_mouse() {
  using CreateFn = HRESULT(WINAPI*)(HINSTANCE, DWORD, REFIID, void**, IUnknown*);
  const auto create = reinterpret_cast<CreateFn>(
      reinterpret_cast<void*>(GetProcAddress(LoadLibraryA("dinput8.dll"), "DirectInput8Create")));
  void* created = nullptr;
  if (!create ||
      FAILED(create(GetModuleHandleA(nullptr), DIRECTINPUT_VERSION, IID_IDirectInput8A, &created, nullptr))) {
    record("device_timing unavailable");
    return;
  }
  auto* own_interface = static_cast<IDirectInput8A*>(created);
  IDirectInputDevice8A* own_mouse = nullptr;
  if (SUCCEEDED(own_interface->CreateDevice(GUID_SysMouse, &own_mouse, nullptr))) {
    void** slot = *reinterpret_cast<void***>(own_mouse) + get_device_state_slot;
    DWORD old_protection = 0;
    if (VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old_protection)) {
      system_get_device_state = reinterpret_cast<GetDeviceStateFn>(*slot);
      *slot = reinterpret_cast<void*>(&timed_get_device_state);
      // Result ignored: the timer is in place either way; this only gives the page its old protection.
      VirtualProtect(slot, sizeof *slot, old_protection, &old_protection);
    }
    own_mouse->Release();
  }
  own_interface->Release();
  record("device_timing %s", system_get_device_state ? "on" : "unavailable");
}

}  // namespace

void start(bool time_device) {
  if (time_device) time_system_mouse();
  const auto create = slots::read<DirectInput8CreateFn>(host::slot::DirectInput8Create);
  void* created = nullptr;
  const HRESULT result =
      create(GetModuleHandleA(nullptr), DIRECTINPUT_VERSION, IID_IDirectInput8A, &created, nullptr);
  interface_ = SUCCEEDED(result) ? static_cast<IDirectInput8A*>(created) : nullptr;
  record("direct_input %08lX %s", static_cast<unsigned long>(result), vtable_module(interface_).c_str());
  if (!interface_) return;

  mouse = create_device("mouse", GUID_SysMouse);
  if (mouse) {
    const HRESULT format = mouse->SetDataFormat(&c_dfDIMouse2);
    record("data_format %08lX", static_cast<unsigned long>(format));
    record("acquire %08lX", static_cast<unsigned long>(mouse->Acquire()));
  }
  keyboard = create_device("keyboard", GUID_SysKeyboard);
}

HRESULT poll_mouse(double& device_ms) {
  device_poll_ms = -1;
  HRESULT result = S_FALSE;
  if (mouse) {
    DIMOUSESTATE2 state;
    result = mouse->GetDeviceState(sizeof state, &state);
  }
  device_ms = device_poll_ms;
  return result;
}

void stop() {
  // Result ignored on purpose: a device that was never acquired reports so, and is released anyway.
  if (mouse) mouse->Unacquire();
  release("mouse", mouse);
  release("keyboard", keyboard);
  release("direct_input", interface_);
}

}  // namespace direct_input
