// FakeDirectInput and FakeDirectInputDevice: wrappers in the published slot order of IDirectInput8A
// and IDirectInputDevice8A. Every slot forwards to the wrapped interface, except the wrappers' own
// reference counts, the creation of the system mouse and the mouse's GetDeviceState, which first
// runs the poll callback it was given. The wrappers know nothing of the game.
#pragma once

#include <windows.h>

#include <dinput.h>

#include <cstdint>

// Run by a wrapped mouse's GetDeviceState before the real poll: main_hook_callback in the game.
using PollCallback = void (*)();
using DirectInput8CreateFn = HRESULT(WINAPI*)(HINSTANCE instance, DWORD version, REFIID id, LPVOID* out,
                                              LPUNKNOWN outer);

// The size of DIMOUSESTATE2, the record every wrapped mouse poll asks for.
constexpr std::uint32_t mouse_state_bytes = 20;

// The game uses its DirectInput objects on its main thread only, so the counts are plain integers.
class FakeDirectInput final : public IDirectInput8A {
 public:
  // Takes over the caller's reference to wrapped; the count starts at 1.
  FakeDirectInput(IDirectInput8A* wrapped, PollCallback on_mouse_poll)
      : wrapped_(wrapped), on_mouse_poll_(on_mouse_poll) {}
  IDirectInput8A* wrapped() const { return wrapped_; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE CreateDevice(REFGUID device, LPDIRECTINPUTDEVICE8A* out,
                                         LPUNKNOWN outer) override;
  HRESULT STDMETHODCALLTYPE EnumDevices(DWORD type, LPDIENUMDEVICESCALLBACKA callback, LPVOID context,
                                        DWORD flags) override;
  HRESULT STDMETHODCALLTYPE GetDeviceStatus(REFGUID instance) override;
  HRESULT STDMETHODCALLTYPE RunControlPanel(HWND owner, DWORD flags) override;
  HRESULT STDMETHODCALLTYPE Initialize(HINSTANCE instance, DWORD version) override;
  HRESULT STDMETHODCALLTYPE FindDevice(REFGUID device_class, LPCSTR name, LPGUID instance) override;
  HRESULT STDMETHODCALLTYPE EnumDevicesBySemantics(LPCSTR user, LPDIACTIONFORMATA format,
                                                   LPDIENUMDEVICESBYSEMANTICSCBA callback, LPVOID context,
                                                   DWORD flags) override;
  HRESULT STDMETHODCALLTYPE ConfigureDevices(LPDICONFIGUREDEVICESCALLBACK callback,
                                             LPDICONFIGUREDEVICESPARAMSA parameters, DWORD flags,
                                             LPVOID context) override;

 private:
  ~FakeDirectInput() = default;  // only Release destroys

  IDirectInput8A* wrapped_;
  std::int32_t reference_count_ = 1;
  PollCallback on_mouse_poll_;  // handed to the mouse wrapper
};

class FakeDirectInputDevice final : public IDirectInputDevice8A {
 public:
  // Takes over the caller's reference to wrapped; the count starts at 1.
  FakeDirectInputDevice(IDirectInputDevice8A* wrapped, PollCallback on_poll)
      : wrapped_(wrapped), on_poll_(on_poll) {}
  IDirectInputDevice8A* wrapped() const { return wrapped_; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE GetCapabilities(LPDIDEVCAPS capabilities) override;
  HRESULT STDMETHODCALLTYPE EnumObjects(LPDIENUMDEVICEOBJECTSCALLBACKA callback, LPVOID context,
                                        DWORD flags) override;
  HRESULT STDMETHODCALLTYPE GetProperty(REFGUID property, LPDIPROPHEADER header) override;
  HRESULT STDMETHODCALLTYPE SetProperty(REFGUID property, LPCDIPROPHEADER header) override;
  HRESULT STDMETHODCALLTYPE Acquire() override;
  HRESULT STDMETHODCALLTYPE Unacquire() override;
  HRESULT STDMETHODCALLTYPE GetDeviceState(DWORD size, LPVOID data) override;
  HRESULT STDMETHODCALLTYPE GetDeviceData(DWORD object_size, LPDIDEVICEOBJECTDATA data, LPDWORD in_out,
                                          DWORD flags) override;
  HRESULT STDMETHODCALLTYPE SetDataFormat(LPCDIDATAFORMAT format) override;
  HRESULT STDMETHODCALLTYPE SetEventNotification(HANDLE event) override;
  HRESULT STDMETHODCALLTYPE SetCooperativeLevel(HWND window, DWORD flags) override;
  HRESULT STDMETHODCALLTYPE GetObjectInfo(LPDIDEVICEOBJECTINSTANCEA info, DWORD object, DWORD how) override;
  HRESULT STDMETHODCALLTYPE GetDeviceInfo(LPDIDEVICEINSTANCEA info) override;
  HRESULT STDMETHODCALLTYPE RunControlPanel(HWND owner, DWORD flags) override;
  HRESULT STDMETHODCALLTYPE Initialize(HINSTANCE instance, DWORD version, REFGUID device) override;
  HRESULT STDMETHODCALLTYPE CreateEffect(REFGUID effect, LPCDIEFFECT parameters, LPDIRECTINPUTEFFECT* out,
                                         LPUNKNOWN outer) override;
  HRESULT STDMETHODCALLTYPE EnumEffects(LPDIENUMEFFECTSCALLBACKA callback, LPVOID context,
                                        DWORD type) override;
  HRESULT STDMETHODCALLTYPE GetEffectInfo(LPDIEFFECTINFOA info, REFGUID effect) override;
  HRESULT STDMETHODCALLTYPE GetForceFeedbackState(LPDWORD state) override;
  HRESULT STDMETHODCALLTYPE SendForceFeedbackCommand(DWORD flags) override;
  HRESULT STDMETHODCALLTYPE EnumCreatedEffectObjects(LPDIENUMCREATEDEFFECTOBJECTSCALLBACK callback,
                                                     LPVOID context, DWORD flags) override;
  HRESULT STDMETHODCALLTYPE Escape(LPDIEFFESCAPE escape) override;
  HRESULT STDMETHODCALLTYPE Poll() override;
  HRESULT STDMETHODCALLTYPE SendDeviceData(DWORD object_size, LPCDIDEVICEOBJECTDATA data, LPDWORD in_out,
                                           DWORD flags) override;
  HRESULT STDMETHODCALLTYPE EnumEffectsInFile(LPCSTR file, LPDIENUMEFFECTSINFILECALLBACK callback,
                                              LPVOID context, DWORD flags) override;
  HRESULT STDMETHODCALLTYPE WriteEffectToFile(LPCSTR file, DWORD count, LPDIFILEEFFECT effects,
                                              DWORD flags) override;
  HRESULT STDMETHODCALLTYPE BuildActionMap(LPDIACTIONFORMATA format, LPCSTR user, DWORD flags) override;
  HRESULT STDMETHODCALLTYPE SetActionMap(LPDIACTIONFORMATA format, LPCSTR user, DWORD flags) override;
  HRESULT STDMETHODCALLTYPE GetImageInfo(LPDIDEVICEIMAGEINFOHEADERA header) override;

 private:
  ~FakeDirectInputDevice() = default;  // only Release destroys

  IDirectInputDevice8A* wrapped_;
  std::int32_t reference_count_ = 1;
  PollCallback on_poll_;
};

// FakeDirectInput8Create's work with both of its dependencies given: calls real_create with a local
// result pointer; an error comes back unchanged and out is not written; otherwise out receives a
// FakeDirectInput around the result (E_OUTOFMEMORY, with the result released, when none can be made).
HRESULT create_fake_direct_input(DirectInput8CreateFn real_create, PollCallback on_mouse_poll,
                                 HINSTANCE instance, DWORD version, REFIID id, LPVOID* out, LPUNKNOWN outer);
