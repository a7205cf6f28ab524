/*
 * Turns protocol values into JSON text and back, using one Codec specialization per kind of type:
 * primitives, optionals, vectors, tuples and pairs, records, enums that carry payloads, and enums
 * made only of names. Writers append compact text to a std::string. Readers take tokens from a
 * Reader; on failure they record an error on it and return false, and `decode` turns the first
 * such error into an Err. A record can be read from an object, with keys in any order, or from an
 * array in declaration order. Both kinds of enum go through `read_tagged`, which accepts a bare
 * name or an object with exactly one key. The macros at the end generate `qm_json_*` functions in
 * the type's namespace, and the concepts find them by argument-dependent lookup.
 */
#pragma once

// The protocol's one JSON form, derived from declarations.
//
// A record is declared once after its struct:
//   QM_JSON_RECORD(Attachment, QM_FIELD(id), QM_FIELD(filename), ...)
// a field with a declared default (taken when missing, and allowed to be left
// off the end of the array form) with QM_FIELD_DEFAULT(name, value).
//
// An enum with payloads is a struct holding a std::variant named `value`,
// whose alternatives are nested structs; it is declared with its variants in
// the same order:
//   QM_JSON_ENUM(VoiceData, QM_NEWTYPE(AudioFrame), QM_STRUCT(Silence), ...)
// a newtype alternative holds its payload in a member named `value`; a unit
// alternative is an empty struct; a struct alternative is itself a record.
//
// An enum of unit variants only is an enum class with its wire names:
//   QM_JSON_NAMES(TextStyle, "Bold", "Italic", ...)
//
// Every macro is used at namespace scope, in the type's own namespace.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/datetime.hpp"
#include "protocol/json/error.hpp"
#include "protocol/json/reader.hpp"
#include "protocol/json/writer.hpp"
#include "base/result.hpp"

namespace qm::json {

// Only the specializations are ever used. Concepts pick the record and enum forms, so a type with
// no matching specialization or declaration does not compile.
template <class T, class Enable = void>
struct Codec;

// ---- declarations ----------------------------------------------------------

struct NoDefault {};

// Member is a pointer to data member. When a Default type is given, `make_default` is a callable
// that runs each time the field is missing. [[no_unique_address]] lets NoDefault take no space.
template <auto Member, class Default = NoDefault>
struct Field {
  static constexpr auto member = Member;
  static constexpr bool has_default = !std::is_same_v<Default, NoDefault>;
  std::string_view name;
  [[no_unique_address]] Default make_default;
};

template <auto Member>
constexpr Field<Member> field(std::string_view name) {
  return {name, {}};
}
// Default is deduced from the lambda that QM_FIELD_DEFAULT builds.
template <auto Member, class Default>
constexpr Field<Member, Default> field(std::string_view name, Default make_default) {
  return {name, make_default};
}

// How an alternative looks on the wire: Unit as the bare string "Name", Newtype as {"Name":payload
// of its `value`}, Struct as {"Name":record}.
enum class Shape { Unit, Newtype, Struct };

template <class Alternative, Shape S>
struct VariantDecl {
  using type = Alternative;
  static constexpr Shape shape = S;
  std::string_view name;
};

template <class Alternative, Shape S>
constexpr VariantDecl<Alternative, S> variant_decl(std::string_view name) {
  return {name};
}

// The null pointer only steers overload resolution toward the declaration made next to T. It is
// never dereferenced.
template <class T>
concept RecordType = requires { qm_json_fields(static_cast<const T*>(nullptr)); };
template <class T>
concept VariantEnumType = requires { qm_json_variants(static_cast<const T*>(nullptr)); };
template <class T>
concept NamedEnumType = std::is_enum_v<T> && requires { qm_json_names(static_cast<const T*>(nullptr)); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Declared only, for use inside decltype. It gives the member's type from a pointer to member; for
// example, `int S::*` yields int.
template <class C, class M>
M member_type_of(M C::*);
template <auto Member>
using MemberType = decltype(member_type_of(Member));

// ---- entry points ----------------------------------------------------------

template <class T>
void encode(std::string& out, const T& value) {
  // Appends without clearing `out`, so several values can be written one after another into the
  // same buffer.
  Codec<T>::write(out, value);
}

template <class T>
std::string encode(const T& value) {
  std::string out;
  Codec<T>::write(out, value);
  return out;
}

// One complete text holding exactly one value of T, whitespace around it.
template <class T>
Result<T, DecodeError> decode(std::string_view text) {
  Reader reader(text);
  // Value-initialised, so T must be default-constructible. A failed read may leave it partly
  // filled, but it is discarded.
  T value{};
  // Codecs report failure only through the reader, so its recorded error is the one returned.
  if (!Codec<T>::read(reader, value)) return Err(reader.error());
  // -1 means nothing but whitespace remains. Input such as `{}x` leaves 'x' and is refused with
  // TrailingCharacters.
  if (reader.peek_token() != -1) {
    reader.fail(ErrorKind::TrailingCharacters);
    return Err(reader.error());
  }
  return value;
}

// ---- shared helpers --------------------------------------------------------

namespace detail {

std::string unknown_variant_details(std::string_view name, const std::string_view* names,
                                    std::size_t count);
std::string invalid_length_details(std::size_t read, std::string_view type, std::size_t fields);
std::string field_details(std::string_view key);
bool read_unit_value(Reader& reader);
bool refuse_bare_name(Reader& reader, Shape shape);

// Linear search that returns the first match, so a repeated name always resolves to its first
// index. Returns -1 when the name is absent.
template <std::size_t N>
int find_name(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<int>(i);
  return -1;
}

// Reads the enum framing shared by every tagged enum: a bare name or an
// object of one key. `read_payload(index)` reads the value under the key;
// `on_bare(index)` handles a bare name.
template <std::size_t N, class OnBare, class ReadPayload>
bool read_tagged(Reader& reader, const std::array<std::string_view, N>& names, OnBare on_bare,
                 ReadPayload read_payload) {
  std::string scratch;
  std::string_view name;
  // Only a string or an object can start a tagged value. The first token decides which form is
  // read.
  int c = reader.peek_token();
  if (c == '"') {
    if (!reader.read_string(name, scratch)) return false;
    int index = find_name(names, name);
    // An unknown name is refused together with the full list of declared names, so the message can
    // show what was allowed.
    if (index < 0)
      return reader.fail(ErrorKind::UnknownVariant, unknown_variant_details(name, names.data(), N));
    // `on_bare` decides whether a bare name is acceptable; payload enums accept it only for unit
    // variants.
    return on_bare(index);
  }
  if (c == '{') {
    // enter is paired with the leave after the payload. A failed read returns before leave, which
    // is fine because the whole decode stops.
    if (!reader.enter()) return false;
    reader.advance();
    c = reader.peek_token();
    // Exactly one key is required, so `{}` is refused.
    if (c == '}') return reader.fail(ErrorKind::ExpectedValue);
    if (c == -1) return reader.fail(ErrorKind::EndOfInput, "object");
    if (c != '"') return reader.fail(ErrorKind::KeyMustBeString);
    if (!reader.read_string(name, scratch)) return false;
    int index = find_name(names, name);
    if (index < 0)
      return reader.fail(ErrorKind::UnknownVariant, unknown_variant_details(name, names.data(), N));
    // The payload is read in place right after the colon; any failure inside it has already been
    // recorded.
    if (!reader.expect_colon() || !read_payload(index)) return false;
    reader.leave();
    c = reader.peek_token();
    // Only a closing brace may follow the payload. {"A":1,"B":2} sees ',' here and fails with
    // ExpectedValue.
    if (c == '}') {
      reader.advance();
      return true;
    }
    if (c == -1) return reader.fail(ErrorKind::EndOfInput, "object");
    return reader.fail(ErrorKind::ExpectedValue);
  }
  if (c == -1) return reader.fail(ErrorKind::EndOfInput, "value");
  return reader.fail(ErrorKind::ExpectedValue);
}

}  // namespace detail

// ---- primitive kinds -------------------------------------------------------

template <>
struct Codec<bool> {
  static void write(std::string& out, bool value) { write_bool(out, value); }
  // `out` is set before the rest of the literal is checked. For input such as `tru`, `out` ends up
  // true even though the read fails.
  static bool read(Reader& reader, bool& out) {
    int c = reader.peek_token();
    if (c == 't') {
      out = true;
      return reader.read_literal("true");
    }
    if (c == 'f') {
      out = false;
      return reader.read_literal("false");
    }
    return reader.refuse_type("a boolean");
  }
};

// bool and char are left out of this integer form, so they never read or write as numbers here.
template <class Int>
  requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool> && !std::is_same_v<Int, char>)
struct Codec<Int> {
  // The Rust-style type name used in messages. It depends only on size and signedness, and any
  // size other than 1, 2 or 4 is reported as 64-bit.
  static constexpr std::string_view expected() {
    constexpr bool s = std::is_signed_v<Int>;
    switch (sizeof(Int)) {
      case 1: return s ? "i8" : "u8";
      case 2: return s ? "i16" : "u16";
      case 4: return s ? "i32" : "u32";
      default: return s ? "i64" : "u64";
    }
  }
  static void write(std::string& out, Int value) { write_integer(out, value); }
  static bool read(Reader& reader, Int& out) {
    int c = reader.peek_token();
    // Anything that cannot start a number is refused as the wrong type before the number is
    // parsed.
    if (c != '-' && (c < '0' || c > '9')) return reader.refuse_type(expected());
    Number n;
    if (!reader.read_number(n)) return false;
    using Limits = std::numeric_limits<Int>;
    switch (n.cls) {
      case Number::Class::Unsigned:
        // Range check against the target type. For example, 300 read into a u8 exceeds 255 and
        // fails with "found integer `300`, expected u8".
        if (n.u <= static_cast<std::uint64_t>(Limits::max())) {
          out = static_cast<Int>(n.u);
          return true;
        }
        return reader.fail(ErrorKind::InvalidValue,
                           "found integer `" + std::to_string(n.u) + "`, expected " + std::string(expected()));
      case Number::Class::Negative:
        // Unsigned targets skip this block, so any negative value, such as -1 read into a u32,
        // ends in InvalidValue.
        if constexpr (std::is_signed_v<Int>) {
          if (n.i >= static_cast<std::int64_t>(Limits::min())) {
            out = static_cast<Int>(n.i);
            return true;
          }
        }
        return reader.fail(ErrorKind::InvalidValue,
                           "found integer `" + std::to_string(n.i) + "`, expected " + std::string(expected()));
      case Number::Class::Float:
        break;
    }
    // Reached only for the Float class. Input such as 1.5 is a type error for every integer
    // target.
    return reader.fail(ErrorKind::InvalidType,
                       "found floating point, expected " + std::string(expected()));
  }
};

template <>
struct Codec<double> {
  static void write(std::string& out, double value) { write_double(out, value); }
};
template <>
struct Codec<float> {
  static void write(std::string& out, float value) { write_float(out, value); }
};

template <>
struct Codec<std::string> {
  static void write(std::string& out, const std::string& value) { write_string(out, value); }
  static bool read(Reader& reader, std::string& out) {
    // Anything other than a quoted string is refused as the wrong type.
    if (reader.peek_token() != '"') return reader.refuse_type("a string");
    return reader.read_string(out);
  }
};

template <>
struct Codec<DateTime> {
  static void write(std::string& out, const DateTime& value) { write_datetime(out, value); }
  static bool read(Reader& reader, DateTime& out) {
    // The date-time travels as a JSON string and is parsed once the string has been read and
    // unescaped.
    if (reader.peek_token() != '"') return reader.refuse_type("an RFC 3339 date-time");
    std::string scratch;
    std::string_view text;
    if (!reader.read_string(text, scratch)) return false;
    auto parsed = parse_rfc3339(text);
    // A well-formed string that parse_rfc3339 rejects counts as a bad value, not a bad type.
    if (!parsed) return reader.fail(ErrorKind::InvalidValue, "found a string that is no RFC 3339 date-time");
    out = *parsed;
    return true;
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static void write(std::string& out, const std::optional<T>& value) {
    if (value) Codec<T>::write(out, *value);
    else write_null(out);
  }
  static bool read(Reader& reader, std::optional<T>& out) {
    // `null` always means an empty outer optional, so std::optional<std::optional<T>> never reads
    // back as an engaged empty inner value.
    if (reader.peek_token() == 'n') {
      out.reset();
      return reader.read_literal("null");
    }
    // emplace replaces any value that was held and reads straight into the new one.
    return Codec<T>::read(reader, out.emplace());
  }
};

template <class T>
struct Codec<std::vector<T>> {
  // Written with no whitespace; an empty vector becomes [].
  static void write(std::string& out, const std::vector<T>& values) {
    out += '[';
    bool first = true;
    for (const auto& v : values) {
      if (!first) out += ',';
      first = false;
      Codec<T>::write(out, v);
    }
    out += ']';
  }
  static bool read(Reader& reader, std::vector<T>& out) {
    if (reader.peek_token() != '[') return reader.refuse_type("a sequence");
    if (!reader.enter()) return false;
    reader.advance();
    // Cleared only after '[' has been seen. A later failure leaves the elements read so far in
    // `out`.
    out.clear();
    for (bool first = true;; first = false) {
      bool more;
      // `first` tells next_element whether a comma is due; `more` turns false at the end of the
      // array.
      if (!reader.next_element(first, more)) return false;
      if (!more) break;
      // Each element is default-constructed in place and then read over.
      if (!Codec<T>::read(reader, out.emplace_back())) return false;
    }
    reader.leave();
    return true;
  }
};

// Tuples and pairs are written as arrays of their members.
template <class... Ts>
struct Codec<std::tuple<Ts...>> {
  static void write(std::string& out, const std::tuple<Ts...>& value) {
    out += '[';
    std::apply(
        [&](const auto&... members) {
          std::size_t i = 0;
          ((out += (i++ ? "," : ""), Codec<std::decay_t<decltype(members)>>::write(out, members)), ...);
        },
        value);
    out += ']';
  }
};
template <class A, class B>
struct Codec<std::pair<A, B>> {
  static void write(std::string& out, const std::pair<A, B>& value) {
    out += '[';
    Codec<A>::write(out, value.first);
    out += ',';
    Codec<B>::write(out, value.second);
    out += ']';
  }
};

// ---- records ---------------------------------------------------------------

template <class T>
using FieldsOf = decltype(qm_json_fields(static_cast<const T*>(nullptr)));
template <class T>
inline constexpr FieldsOf<T> kFieldsOf = qm_json_fields(static_cast<const T*>(nullptr));

template <RecordType T>
struct Codec<T> {
  static constexpr const FieldsOf<T>& fields() { return kFieldsOf<T>; }
  static constexpr std::size_t kCount = std::tuple_size_v<FieldsOf<T>>;
  // Each field owns one bit of the 64-bit `seen` mask in read_object, which caps a record at 64
  // fields.
  static_assert(kCount <= 64, "a record holds at most 64 fields");

  // The type's spelling as given to QM_JSON_RECORD, used in error messages.
  static constexpr std::string_view name() { return qm_json_name(static_cast<const T*>(nullptr)); }

  template <std::size_t I>
  using FieldAt = std::tuple_element_t<I, FieldsOf<T>>;

  // Always writes the object form with every field present. An empty optional is written as null
  // rather than left out.
  static void write(std::string& out, const T& value) {
    out += '{';
    write_fields(out, value, std::make_index_sequence<kCount>{});
    out += '}';
  }

  static bool read(Reader& reader, T& out) {
    int c = reader.peek_token();
    if (c == '{') return read_object(reader, out);
    if (c == '[') return read_array(reader, out);
    return reader.refuse_type("struct " + std::string(name()));
  }

 private:
  template <std::size_t... I>
  static void write_fields(std::string& out, const T& value, std::index_sequence<I...>) {
    // With fields id and filename this produces `"id":…,"filename":…`. A record with no fields
    // writes {}.
    constexpr const auto& fs = kFieldsOf<T>;
    ((out += (I == 0 ? "\"" : ",\""), out += std::get<I>(fs).name, out += "\":",
      Codec<MemberType<FieldAt<I>::member>>::write(out, value.*(FieldAt<I>::member))),
     ...);
  }

  // Wire names at the same indices as the fields, so an index found here also selects the member.
  static constexpr std::array<std::string_view, kCount> kNames =
      std::apply([](const auto&... f) { return std::array<std::string_view, kCount>{f.name...}; }, kFieldsOf<T>);

  // Keys mostly come in declaration order, so the field after the last one
  // found is tried first.
  static int field_index(std::string_view key, int expected) {
    if constexpr (kCount == 0) {
      return -1;
    } else {
      // `expected` can equal kCount after the last field; the bound check keeps that case from
      // indexing past the array.
      if (static_cast<std::size_t>(expected) < kCount && kNames[expected] == key) return expected;
      return detail::find_name(kNames, key);
    }
  }

  template <std::size_t I>
  static bool read_field(Reader& reader, T& out) {
    return Codec<MemberType<FieldAt<I>::member>>::read(reader, out.*(FieldAt<I>::member));
  }
  template <std::size_t... I>
  static bool read_field_at(Reader& reader, T& out, int index, std::index_sequence<I...>) {
    bool ok = false;
    (void)((index == static_cast<int>(I) ? (ok = read_field<I>(reader, out), true) : false) || ...);
    return ok;
  }

  // A field left out: its default, absent when optional, else refused.
  template <std::size_t I>
  static bool fill_missing(Reader& reader, T& out) {
    using F = FieldAt<I>;
    // A declared default takes priority, even for an optional member.
    if constexpr (F::has_default) {
      out.*(F::member) = std::get<I>(fields()).make_default();
      return true;
    } else if constexpr (IsOptional<MemberType<F::member>>::value) {
      (out.*(F::member)).reset();
      return true;
    } else {
      return reader.fail(ErrorKind::MissingField, detail::field_details(std::get<I>(fields()).name));
    }
  }
  template <std::size_t... I>
  static bool fill_all_missing(Reader& reader, T& out, std::uint64_t seen, std::index_sequence<I...>) {
    // A set bit skips the field. `&&` stops at the first missing required field, so the error
    // names the lowest-declared one.
    return (((seen >> I) & 1 ? true : fill_missing<I>(reader, out)) && ...);
  }

  static bool read_object(Reader& reader, T& out) {
    if (!reader.enter()) return false;
    reader.advance();
    std::uint64_t seen = 0;
    std::string scratch;
    std::string_view key;
    int expected = 0;
    for (bool first = true;; first = false) {
      bool more;
      if (!reader.next_key(first, more)) return false;
      if (!more) break;
      if (!reader.read_string(key, scratch)) return false;
      // The key is matched before the colon is checked. An unknown key still needs its colon, and
      // its value is then skipped.
      int index = field_index(key, expected);
      if (!reader.expect_colon()) return false;
      if (index < 0) {
        if (!reader.skip_value()) return false;
        continue;
      }
      // The next lookup tries the field after this one first; see field_index.
      expected = index + 1;
      std::uint64_t bit = std::uint64_t{1} << index;
      // A repeated key is refused before its second value is read.
      if (seen & bit) return reader.fail(ErrorKind::DuplicateField, detail::field_details(key));
      seen |= bit;
      if (!read_field_at(reader, out, index, std::make_index_sequence<kCount>{})) return false;
    }
    reader.leave();
    // leave comes before filling missing fields, which only assign values or record an error and
    // read nothing.
    return fill_all_missing(reader, out, seen, std::make_index_sequence<kCount>{});
  }

  // Array form. Once the array has ended, the remaining fields take their
  // defaults or the array was too short; `read` counts the elements seen.
  template <std::size_t I>
  static bool read_element(Reader& reader, T& out, std::size_t& read) {
    // `read == I` holds only while every earlier element was present. Once next_element reports
    // the end, `read` stays below every later I, so those fields go straight to their defaults.
    // For example, with three fields where the third has a default, [1,2] reads two elements and
    // then defaults the third.
    if (read == I) {
      bool more;
      if (!reader.next_element(I == 0, more)) return false;
      if (more) {
        ++read;
        return read_field<I>(reader, out);
      }
    }
    using F = FieldAt<I>;
    if constexpr (F::has_default) {
      out.*(F::member) = std::get<I>(fields()).make_default();
      return true;
    } else {
      // Optional fields are not excused here; only a declared default lets an element be left off.
      // For [1] with a required second field, the message reports 1 element read out of kCount.
      return reader.fail(ErrorKind::InvalidLength, detail::invalid_length_details(read, name(), kCount));
    }
  }
  template <std::size_t... I>
  static bool read_elements(Reader& reader, T& out, std::size_t& read, std::index_sequence<I...>) {
    return (read_element<I>(reader, out, read) && ...);
  }

  static bool read_array(Reader& reader, T& out) {
    if (!reader.enter()) return false;
    reader.advance();
    std::size_t read = 0;
    if (!read_elements(reader, out, read, std::make_index_sequence<kCount>{})) return false;
    // An early end has already been met by next_element, so only a full read still has to see the
    // closing bracket. For a two-field record, [1,2,3] fails here.
    if (read == kCount && !reader.end_array()) return false;
    reader.leave();
    return true;
  }
};

// ---- enums with payloads ---------------------------------------------------

template <class T>
using VariantsOf = decltype(qm_json_variants(static_cast<const T*>(nullptr)));
template <class T>
inline constexpr VariantsOf<T> kVariantsOf = qm_json_variants(static_cast<const T*>(nullptr));

template <VariantEnumType T>
struct Codec<T> {
  static constexpr const VariantsOf<T>& variants() { return kVariantsOf<T>; }
  static constexpr std::size_t kCount = std::tuple_size_v<VariantsOf<T>>;
  template <std::size_t I>
  using DeclAt = std::tuple_element_t<I, VariantsOf<T>>;
  using Value = decltype(T::value);
  // Every variant alternative must be declared, and the order is checked in write_one.
  static_assert(std::variant_size_v<Value> == kCount, "every alternative is declared");

  static constexpr std::array<std::string_view, kCount> names() {
    return std::apply([](auto... v) { return std::array<std::string_view, kCount>{v.name...}; }, variants());
  }

  static void write(std::string& out, const T& value) {
    write_at(out, value, std::make_index_sequence<kCount>{});
  }

  static bool read(Reader& reader, T& out) {
    // Built once as a constant, so each read does no work to assemble the name list.
    static constexpr auto kNames = names();
    return detail::read_tagged(
        reader, kNames,
        [&](int index) { return read_bare(reader, out, index, std::make_index_sequence<kCount>{}); },
        [&](int index) { return read_payload(reader, out, index, std::make_index_sequence<kCount>{}); });
  }

 private:
  template <std::size_t I>
  static void write_one(std::string& out, const T& value) {
    using D = DeclAt<I>;
    constexpr std::string_view name = std::get<I>(variants()).name;
    const auto& alt = std::get<I>(value.value);
    // Declarations must follow the variant's alternative order, because the variant index doubles
    // as the name index.
    static_assert(std::is_same_v<std::decay_t<decltype(alt)>, typename D::type>,
                  "variants are declared in the order of the alternatives");
    if constexpr (D::shape == Shape::Unit) {
      write_string(out, name);
    } else {
      out += "{\"";
      out += name;
      out += "\":";
      if constexpr (D::shape == Shape::Newtype) {
        Codec<std::decay_t<decltype(alt.value)>>::write(out, alt.value);
      } else {
        // A struct alternative is written through its own record codec, so it needs its own
        // QM_JSON_RECORD.
        Codec<typename D::type>::write(out, alt);
      }
      out += '}';
    }
  }
  template <std::size_t... I>
  static void write_at(std::string& out, const T& value, std::index_sequence<I...>) {
    std::size_t index = value.value.index();
    (void)((index == I ? (write_one<I>(out, value), true) : false) || ...);
  }

  template <std::size_t I>
  static bool bare_one(Reader& reader, T& out) {
    using D = DeclAt<I>;
    // Only unit variants may appear as a bare name. Others are refused according to their shape.
    if constexpr (D::shape == Shape::Unit) {
      out.value.template emplace<I>();
      return true;
    } else {
      return detail::refuse_bare_name(reader, D::shape);
    }
  }
  template <std::size_t... I>
  static bool read_bare(Reader& reader, T& out, int index, std::index_sequence<I...>) {
    bool ok = false;
    (void)((index == static_cast<int>(I) ? (ok = bare_one<I>(reader, out), true) : false) || ...);
    return ok;
  }

  template <std::size_t I>
  static bool payload_one(Reader& reader, T& out) {
    using D = DeclAt<I>;
    // Reading fills every field, so the alternative already held is read
    // over in place and keeps its storage (the voice relay reads every
    // datagram into one value).
    if (out.value.index() != I) out.value.template emplace<I>();
    auto& alt = std::get<I>(out.value);
    if constexpr (D::shape == Shape::Unit) {
      (void)alt;
      // A unit variant in object form still has the value under its key read and checked by
      // read_unit_value.
      return detail::read_unit_value(reader);
    } else if constexpr (D::shape == Shape::Newtype) {
      return Codec<std::decay_t<decltype(alt.value)>>::read(reader, alt.value);
    } else {
      return Codec<typename D::type>::read(reader, alt);
    }
  }
  template <std::size_t... I>
  static bool read_payload(Reader& reader, T& out, int index, std::index_sequence<I...>) {
    bool ok = false;
    (void)((index == static_cast<int>(I) ? (ok = payload_one<I>(reader, out), true) : false) || ...);
    return ok;
  }
};

// ---- enums of unit variants only -------------------------------------------

template <NamedEnumType T>
struct Codec<T> {
  // The enumerator's numeric value is used as the index into this list. Names must therefore be
  // listed in enumerator order, with the enumerators numbered from zero.
  static constexpr auto kNames = qm_json_names(static_cast<const T*>(nullptr));

  static void write(std::string& out, T value) {
    write_string(out, kNames[static_cast<std::size_t>(value)]);
  }
  static std::string_view name_of(T value) { return kNames[static_cast<std::size_t>(value)]; }

  // Both forms are accepted: "Bold", or a one-key object whose value read_unit_value checks.
  static bool read(Reader& reader, T& out) {
    return detail::read_tagged(
        reader, kNames,
        [&](int index) {
          out = static_cast<T>(index);
          return true;
        },
        [&](int index) {
          out = static_cast<T>(index);
          return detail::read_unit_value(reader);
        });
  }
};

// The wire name of a unit-only enum value.
template <NamedEnumType T>
std::string_view name_of(T value) {
  return Codec<T>::name_of(value);
}

// Looks a wire name up among a unit-only enum's names.
template <NamedEnumType T>
std::optional<T> from_name(std::string_view name) {
  int index = detail::find_name(Codec<T>::kNames, name);
  // A name that is not listed gives nullopt rather than an error.
  if (index < 0) return std::nullopt;
  return static_cast<T>(index);
}

}  // namespace qm::json

// Defines the lookup functions next to the type, where argument-dependent lookup finds them.
// `Self` lets QM_FIELD name members without repeating the type, and #Type gives the name used in
// messages.
#define QM_JSON_RECORD(Type, ...)                                                 \
  [[maybe_unused]] constexpr auto qm_json_fields(const Type*) {                   \
    using Self [[maybe_unused]] = Type;                                           \
    return std::make_tuple(__VA_ARGS__);                                          \
  }                                                                               \
  [[maybe_unused]] constexpr std::string_view qm_json_name(const Type*) { return #Type; }

// The wire key is always the member's own name.
#define QM_FIELD(name) ::qm::json::field<&Self::name>(#name)
// The value is wrapped in a lambda that runs each time the field is missing. Because it is taken
// through __VA_ARGS__, a value containing commas, such as std::vector<int>{1, 2}, can be passed.
#define QM_FIELD_DEFAULT(name, ...) ::qm::json::field<&Self::name>(#name, [] { return __VA_ARGS__; })

#define QM_JSON_ENUM(Type, ...)                                                   \
  [[maybe_unused]] constexpr auto qm_json_variants(const Type*) {                 \
    using Self [[maybe_unused]] = Type;                                           \
    return std::make_tuple(__VA_ARGS__);                                          \
  }

// The wire name is the nested struct's own name, and Self::name must be a type nested in the enum
// struct.
#define QM_UNIT(name) ::qm::json::variant_decl<Self::name, ::qm::json::Shape::Unit>(#name)
#define QM_NEWTYPE(name) ::qm::json::variant_decl<Self::name, ::qm::json::Shape::Newtype>(#name)
#define QM_STRUCT(name) ::qm::json::variant_decl<Self::name, ::qm::json::Shape::Struct>(#name)

// The array length is the number of names given; the names are indexed by enumerator value.
#define QM_JSON_NAMES(Type, ...)                                                  \
  [[maybe_unused]] constexpr auto qm_json_names(const Type*) {                    \
    return std::to_array<std::string_view>({__VA_ARGS__});                        \
  }
