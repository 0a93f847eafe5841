// The text screen's global state, in one place so that screen_init can rebuild it for tests.
#include "runtime/screen/screen.h"

ImageTableRecord ImageTable{};
PageTableRecord PageTable{};
ImageSelection DestImage{};
ImageSelection SourceImage{};
ImageSelection DisplayImage{};
int32_t ActivePageNumber = 0;

int32_t AutoTallText = 0;
int32_t PendingTextColumns = -1;
int32_t PendingTextRows = -1;
int32_t PendingTextFont = -1;
int32_t ScreenIsImage = 0;

std::atomic<uint32_t> ScreenChangeState{0};
std::atomic<uint32_t> AutoDisplay{1};
std::atomic<uint32_t> DisplayThreadStarted{0};
std::atomic<uint32_t> PageChanges{0};

int32_t FontWidthTable[FontTableSize];
int32_t FontHeightTable[FontTableSize];
int32_t FontFlagsTable[FontTableSize];
