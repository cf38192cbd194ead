// The game's hashtable code. The index routines are real x86 in the image, so a jump written over
// them takes effect, and they compute what the game's do: the integer key, or the string's hash
// (h * 33 + signed byte), modulo the bucket count. Readers load the bucket array once, after the
// index, and walk from it with plain loads, as compiled game code does.
#include "hashtables.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

#include "image.h"
#include "memory_heap.h"
#include "results.h"

namespace hashtables {
namespace {

constexpr std::int32_t initial_buckets = 37;
const std::uint32_t poison_word = 0x01010101u * memory_heap::poison_byte;

bool poisoned(const void* pointer) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer)) == poison_word;
}

std::uint32_t string_hash(const char* key) {
  std::uint32_t h = 0;
  for (; *key; ++key) h = h * 33u + static_cast<std::uint32_t>(static_cast<std::int32_t>(*key));
  return h;
}

bool same_key(Kind kind, std::uint32_t a, std::uint32_t b) {
  if (kind == Kind::integer) return a == b;
  return std::strcmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b)) == 0;
}

void emit_index_routines() {
  CodeEmitter("hashtable_index_int", host::code::hashtable_index_int)
      .bytes({0x8B, 0x44, 0x24, 0x04})  // mov eax,[esp+4]: the key
      .bytes({0x31, 0xD2})              // xor edx,edx
      .bytes({0xF7, 0x71, 0x04})        // div dword ptr [ecx+4]: the bucket count
      .bytes({0x89, 0xD0})              // mov eax,edx
      .ret(host::hashtable_index_stack_bytes);
  CodeEmitter("hashtable_index_string", host::code::hashtable_index_string)
      .bytes({0x56})                    // push esi
      .bytes({0x8B, 0x74, 0x24, 0x08})  // mov esi,[esp+8]: the key
      .bytes({0x31, 0xC0})              // xor eax,eax
      .bytes({0x0F, 0xBE, 0x16})        // next: movsx edx,byte ptr [esi]
      .bytes({0x85, 0xD2})              // test edx,edx
      .bytes({0x74, 0x08})              // jz done
      .bytes({0x6B, 0xC0, 0x21})        // imul eax,eax,33
      .bytes({0x01, 0xD0})              // add eax,edx
      .bytes({0x46})                    // inc esi
      .bytes({0xEB, 0xF1})              // jmp next
      .bytes({0x31, 0xD2})              // done: xor edx,edx
      .bytes({0xF7, 0x71, 0x04})        // div dword ptr [ecx+4]
      .bytes({0x89, 0xD0})              // mov eax,edx
      .bytes({0x5E})                    // pop esi
      .ret(host::hashtable_index_stack_bytes);
}

// cdecl(table, key): mov ecx,[esp+4]; push dword ptr [esp+8]; call the routine; ret.
void emit_index_site(const char* name, std::uintptr_t at, std::uintptr_t routine) {
  CodeEmitter(name, at).bytes({0x8B, 0x4C, 0x24, 0x04}).bytes({0xFF, 0x74, 0x24, 0x08}).call(routine).ret();
}

using SiteFn = std::uint32_t(__cdecl*)(host::HashtableObject* table, std::uint32_t key);

}  // namespace

const char* name_of(Kind kind) {
  return kind == Kind::integer ? "int" : "string";
}

void lay_out() {
  emit_index_routines();
  emit_index_site("hashtable_index_int_site", host::model::hashtable_index_int_site,
                  host::code::hashtable_index_int);
  emit_index_site("hashtable_index_string_site", host::model::hashtable_index_string_site,
                  host::code::hashtable_index_string);
  CodeEmitter("hashtable_int_size", host::model::hashtable_int_size_routine)
      .bytes({0xB8})  // mov eax,imm32: the size, at hashtable_int_size
      .dword(initial_buckets)
      .ret();
  std::memcpy(reinterpret_cast<void*>(host::model::hashtable_string_size), &initial_buckets, 4);
}

void after_load() {
  const auto first_byte = [](std::uintptr_t at) { return *reinterpret_cast<const std::uint8_t*>(at); };
  record("hashtable_entry int %s", first_byte(host::code::hashtable_index_int) == 0x8B ? "kept" : "replaced");
  record("hashtable_entry string %s",
         first_byte(host::code::hashtable_index_string) == 0x56 ? "kept" : "replaced");
}

std::int32_t initial_size(Kind kind) {
  if (kind == Kind::integer)
    return reinterpret_cast<std::int32_t(__cdecl*)()>(host::model::hashtable_int_size_routine)();
  std::int32_t size;
  std::memcpy(&size, reinterpret_cast<const void*>(host::model::hashtable_string_size), 4);
  return size;
}

void create(host::HashtableObject& table, std::int32_t buckets) {
  const std::uint32_t bytes = static_cast<std::uint32_t>(buckets) * 4u;
  auto** array = static_cast<host::HashtableEntry**>(memory_heap::allocate(bytes));
  if (!array) fail("hashtables: a bucket array of %u bytes could not be allocated", unsigned(bytes));
  std::memset(array, 0, bytes);
  table.first_word = 0x00DB7A1E;  // the game's table class
  table.bucket_count = buckets;
  table.buckets = array;
  table.entry_count = 0;
}

std::uint32_t bucket_of(host::HashtableObject& table, Kind kind, std::uint32_t key) {
  const std::uintptr_t site = kind == Kind::integer ? host::model::hashtable_index_int_site
                                                    : host::model::hashtable_index_string_site;
  return reinterpret_cast<SiteFn>(site)(&table, key);
}

std::uint32_t home_bucket(const host::HashtableObject& table, Kind kind, std::uint32_t key) {
  const std::uint32_t h = kind == Kind::integer ? key : string_hash(reinterpret_cast<const char*>(key));
  return h % static_cast<std::uint32_t>(table.bucket_count);
}

void insert(host::HashtableObject& table, Kind kind, host::HashtableEntry* entry) {
  const std::uint32_t b = bucket_of(table, kind, entry->key);
  host::HashtableEntry** array = table.buckets;
  entry->next = array[b];
  __atomic_store_n(&array[b], entry, __ATOMIC_RELEASE);  // readers see the entry whole
  __atomic_store_n(&table.entry_count, table.entry_count + 1, __ATOMIC_RELAXED);
}

host::HashtableEntry* lookup(host::HashtableObject& table, Kind kind, std::uint32_t key, ReadCounts& counts) {
  const std::uint32_t b = bucket_of(table, kind, key);
  host::HashtableEntry** array = __atomic_load_n(&table.buckets, __ATOMIC_ACQUIRE);
  host::HashtableEntry* entry = __atomic_load_n(&array[b], __ATOMIC_ACQUIRE);
  for (; entry; entry = __atomic_load_n(&entry->next, __ATOMIC_ACQUIRE)) {
    if (poisoned(entry)) {
      ++counts.freed_reads;
      return nullptr;
    }
    ++counts.steps;
    if (same_key(kind, entry->key, key)) return entry;
  }
  return nullptr;
}

std::uint32_t walk(host::HashtableObject& table, ReadCounts& counts, std::uint32_t sleeps) {
  const std::int32_t n = __atomic_load_n(&table.bucket_count, __ATOMIC_ACQUIRE);
  host::HashtableEntry** array = __atomic_load_n(&table.buckets, __ATOMIC_ACQUIRE);
  if (n <= 0) return 0;  // being resized: the game's walkers skip it
  std::uint32_t reached = 0;
  const std::int32_t pause_every = sleeps ? std::max<std::int32_t>(1, n / std::int32_t(sleeps)) : 0;
  for (std::int32_t b = 0; b < n; ++b) {
    if (pause_every && b % pause_every == 0) Sleep(1);
    for (host::HashtableEntry* entry = __atomic_load_n(&array[b], __ATOMIC_ACQUIRE); entry;
         entry = __atomic_load_n(&entry->next, __ATOMIC_ACQUIRE)) {
      if (poisoned(entry)) {
        ++counts.freed_reads;
        break;
      }
      ++counts.steps;
      ++reached;
    }
  }
  return reached;
}

}  // namespace hashtables
