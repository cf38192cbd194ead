/* A component library for heap mode 1 built on mimalloc, the peer of the heap benchmark: the three
   exports a player's BorlndMM.dll has, with the caller-cleans convention. Benchmark only; the
   plug-in never ships it. */
#include <mimalloc.h>
#include <stdint.h>

__declspec(dllexport) void* GetMemory(uint32_t size) { return mi_malloc(size); }
__declspec(dllexport) void FreeMemory(void* block) { mi_free(block); }
__declspec(dllexport) void* ReallocMemory(void* block, uint32_t size) { return mi_realloc(block, size); }
