// Substituting saved values into a step's arguments.
//
// A reference is "{{/pointer}}": a JSON-pointer walk into the saved values.
// A string that is one reference and nothing else takes the referenced value
// whole, kind and all; references inside longer strings become text.
#ifndef CORVIN_INTERP_INTERPOLATE_H_
#define CORVIN_INTERP_INTERPOLATE_H_

#include <string_view>

#include "base/error.h"
#include "base/value.h"

namespace corvin {

// Replaces references in strings, recursively through lists and objects
// (keys stay as they are). Fails with the error of the failing reference.
Result<Value> Interpolate(const Value& v, const Object& saved);
// The same for a step's arguments object.
Result<Object> InterpolateArgs(const Object& args, const Object& saved);

// Walks pointer from root: "" is root itself, "/a/0" the first element of
// root's "a". Tokens unescape "~1" to "/" and then "~0" to "~". Errors:
// "pointer %q: must start with '/'", "pointer %q: bad index %q (len=%d)",
// "pointer %q: no key %q", "pointer %q: cannot descend into %T at %q".
Result<Value> Resolve(const Value& root, std::string_view pointer);
// The same walk with the saved-values object as root, without copying it.
Result<Value> Resolve(const Object& root, std::string_view pointer);

}  // namespace corvin

#endif  // CORVIN_INTERP_INTERPOLATE_H_
