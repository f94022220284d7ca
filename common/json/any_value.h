// AnyValue: a field or result that may hold any encodable value (a record, a
// string, a list, a generic Value) and is written exactly as that value would
// be written, record field order included. It is how "any JSON value" slots
// are typed: a handler's response body, the info of an event-log entry.
//
// Reading into an AnyValue stores a generic Value (numbers as doubles, object
// keys written back in ascending order); null, or a default-constructed
// AnyValue, is "absent": written as null and empty for kOmitEmpty.
//
// Thread safety: an AnyValue is immutable once made; copies share the held
// value, so they are cheap and safe to read from many threads.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "common/json/record.h"

namespace common::json {

class AnyValue {
 public:
  AnyValue() = default;

  // Holds a copy of `value`. An optional holds its content or nothing.
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, AnyValue>)
      AnyValue(T value) {  // NOLINT: implicit on purpose, any encodable value converts
    using Held = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<Held, Value>) {
      if (value.is_null()) return;
    }
    holder_ = std::make_shared<Model<Held>>(std::move(value));
  }

  bool has_value() const { return holder_ != nullptr; }

  // Writes the held value (null when absent).
  void WriteTo(Writer& writer) const {
    if (holder_) {
      holder_->WriteTo(writer);
    } else {
      writer.Null();
    }
  }

  // The value as JSON text.
  Result<std::string> Encode(Layout layout = Layout::kCompact) const {
    std::string out;
    Writer writer(out, layout);
    WriteTo(writer);
    if (!writer.ok()) return Fail(writer.error());
    return out;
  }

  // The value as a generic Value: encoded and parsed again.
  Result<Value> ToGeneric() const {
    auto text = Encode();
    if (!text) return Fail(text.error());
    return Parse(*text);
  }

  // The held value when it is a T, else nullptr.
  template <class T>
  const T* get() const {
    auto* model = dynamic_cast<const Model<T>*>(holder_.get());
    return model ? &model->value : nullptr;
  }

 private:
  struct Holder {
    virtual ~Holder() = default;
    virtual void WriteTo(Writer& writer) const = 0;
  };
  template <class T>
  struct Model final : Holder {
    explicit Model(T v) : value(std::move(v)) {}
    void WriteTo(Writer& writer) const override { detail::CodecFor<T>::Encode(writer, value); }
    T value;
  };

  std::shared_ptr<const Holder> holder_;
};

namespace detail {

template <>
struct Codec<AnyValue> {
  static constexpr bool kContainer = false;
  static void Encode(Writer& w, const AnyValue& v) { v.WriteTo(w); }
  static bool IsEmpty(const AnyValue& v) { return !v.has_value(); }
  static bool Decode(const Value& in, AnyValue& out, DecodeContext&, const PathStep*) {
    out = AnyValue(ToGeneric(in));
    return true;
  }
};

}  // namespace detail
}  // namespace common::json
