// fontconfig's functions the font faces call, forwarded to the library
// opened on first use: it is asked only once a character needs a face the
// theme's fonts lack, never for the first frame.
#include "platform/lazy_libraries.h"
#include "platform/lazy_library.h"

#include <fontconfig/fontconfig.h>

namespace quorin {
namespace {

constexpr char kFontconfig[] = "libfontconfig.so.1";
using Fontconfig = LazyLoader<kFontconfig>;

}  // namespace

Status open_fontconfig() { return Fontconfig::open(); }

}  // namespace quorin

using quorin::Fontconfig;

extern "C" {

FcBool FcInit(void) {
    return QUORIN_LAZY_CALL(Fontconfig, FcInit, FcFalse);
}

// Without the library it is never set up, so no pattern or set exists and
// the calls below on one fail or do nothing.

FcPattern* FcNameParse(const FcChar8* name) {
    return QUORIN_LAZY_CALL(Fontconfig, FcNameParse, nullptr, name);
}

FcPattern* FcPatternCreate(void) {
    return QUORIN_LAZY_CALL(Fontconfig, FcPatternCreate, nullptr);
}

void FcPatternDestroy(FcPattern* pattern) {
    QUORIN_LAZY_CALL(Fontconfig, FcPatternDestroy, quorin::NoValue{}, pattern);
}

FcBool FcPatternAddBool(FcPattern* pattern, const char* object, FcBool value) {
    return QUORIN_LAZY_CALL(Fontconfig, FcPatternAddBool, FcFalse, pattern, object, value);
}

FcBool FcPatternAddString(FcPattern* pattern, const char* object, const FcChar8* value) {
    return QUORIN_LAZY_CALL(Fontconfig, FcPatternAddString, FcFalse, pattern, object, value);
}

FcResult FcPatternGetBool(const FcPattern* pattern, const char* object, int n, FcBool* value) {
    return QUORIN_LAZY_CALL(Fontconfig, FcPatternGetBool, FcResultNoMatch, pattern, object, n, value);
}

FcResult FcPatternGetCharSet(const FcPattern* pattern, const char* object, int n, FcCharSet** value) {
    return QUORIN_LAZY_CALL(Fontconfig, FcPatternGetCharSet, FcResultNoMatch, pattern, object, n, value);
}

FcResult FcPatternGetInteger(const FcPattern* pattern, const char* object, int n, int* value) {
    return QUORIN_LAZY_CALL(Fontconfig, FcPatternGetInteger, FcResultNoMatch, pattern, object, n, value);
}

FcResult FcPatternGetString(const FcPattern* pattern, const char* object, int n, FcChar8** value) {
    return QUORIN_LAZY_CALL(Fontconfig, FcPatternGetString, FcResultNoMatch, pattern, object, n, value);
}

FcBool FcConfigSubstitute(FcConfig* config, FcPattern* pattern, FcMatchKind kind) {
    return QUORIN_LAZY_CALL(Fontconfig, FcConfigSubstitute, FcFalse, config, pattern, kind);
}

void FcDefaultSubstitute(FcPattern* pattern) {
    QUORIN_LAZY_CALL(Fontconfig, FcDefaultSubstitute, quorin::NoValue{}, pattern);
}

FcPattern* FcFontMatch(FcConfig* config, FcPattern* pattern, FcResult* result) {
    return QUORIN_LAZY_CALL(Fontconfig, FcFontMatch, nullptr, config, pattern, result);
}

FcFontSet* FcFontSort(FcConfig* config, FcPattern* pattern, FcBool trim, FcCharSet** covered, FcResult* result) {
    return QUORIN_LAZY_CALL(Fontconfig, FcFontSort, nullptr, config, pattern, trim, covered, result);
}

void FcFontSetDestroy(FcFontSet* set) {
    QUORIN_LAZY_CALL(Fontconfig, FcFontSetDestroy, quorin::NoValue{}, set);
}

FcBool FcCharSetHasChar(const FcCharSet* set, FcChar32 c) {
    return QUORIN_LAZY_CALL(Fontconfig, FcCharSetHasChar, FcFalse, set, c);
}

}  // extern "C"
