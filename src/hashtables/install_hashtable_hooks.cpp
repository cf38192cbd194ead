// The variant table: resizing and profiling switch the members written at both routines (the
// integer routine first); with both off the game keeps its own routines.
#include "hashtables/install_hashtable_hooks.h"

#include "config/settings.h"
#include "hashtables/bucket_index.h"
#include "hashtables/hashtable_overrides.h"
#include "hashtables/table_registry.h"
#include "log/messages.h"
#include "patch/site_guard.h"
#include "platform/host.h"

namespace {

// One row per combination of the two settings that needs a replacement; resizing and profiling are
// the key the install loop compares with both settings.
struct Variant {
  bool resizing, profiling;
  const char* message;
  host::HashtableIndexFn integer_index, string_index;
};

// No row has both flags false, so with both settings off the loop matches nothing and patches
// nothing.
const Variant variants[] = {
    {true, true, "dynamic-size hashtables with profiling", integer_bucket_index_resizing_registering,
     string_bucket_index_resizing_registering},
    {true, false, "dynamic-size hashtables", integer_bucket_index_resizing, string_bucket_index_resizing},
    {false, true, "static-size hashtables with profiling", integer_bucket_index_registering,
     string_bucket_index_registering},
};

bool installed = false;

// The order matters: element 0 receives integer_index and element 1 string_index.
constexpr CodeSite index_sites[] = {{"integer hashtable index", host::code::hashtable_index_int},
                                    {"string hashtable index", host::code::hashtable_index_string}};

}  // namespace

void install_hashtable_hooks() {
  if (installed) return;
  // Set before the work, so an install that stops at occupied sites is not tried again.
  installed = true;
  create_summary_lock();
  const settings::Hashtables& section = settings::hashtables;
  for (const Variant& variant : variants) {
    // Both flags must match: resizing off with profiling on passes over two rows and takes the
    // third.
    if (variant.resizing != section.bAllowDynamicResizing || variant.profiling != section.bEnableProfiling)
      continue;
    log_message("%s", variant.message);
    // Both sites are checked before either is written, so the two routines are replaced together
    // or not at all.
    if (!code_sites_free("hashtable hooks", index_sites)) break;
    patch_code_site(index_sites[0], reinterpret_cast<const void*>(variant.integer_index));
    patch_code_site(index_sites[1], reinterpret_cast<const void*>(variant.string_index));
  }
  // Reached after the break too, so size overrides do not depend on a variant being installed.
  if (section.bUseOverrides) apply_hashtable_overrides();
}
