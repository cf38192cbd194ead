// The game's address range reserved inside a program's own image, so that the game double and the
// unit test program can place code and cells at the game's fixed addresses. The section is
// uninitialised ("bw"), so the file stays small; the link puts it at 0x401000 and the program's own
// .text at 0x117e000, right after it. Execute permission is given at run time (an "x" flag here
// would make the linker describe file contents that do not exist).
asm(".section .game,\"bw\"\n"
    ".globl _game_region_begin\n"
    "_game_region_begin:\n"
    ".space 0x117e000-0x401000\n"
    ".globl _game_region_end\n"
    "_game_region_end:\n"
    ".text\n");
