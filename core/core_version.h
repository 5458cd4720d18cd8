#pragma once

// The core's own version text. A product description may replace the copy
// that the core reports, never this constant.
const char* GetCoreVersion();
