// The shell's owners of GLib references: each lets go exactly once, on every path.

#include <gtest/gtest.h>

#include "shell/gtk_raii.hpp"

namespace {

using namespace shell::gtk;

// Counts finalisations of real GObjects.
struct Finalised {
  int count = 0;
  static void note(gpointer self, GObject*) { ++static_cast<Finalised*>(self)->count; }
  GObject* make() {
    GObject* o = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    g_object_weak_ref(o, note, this);
    return o;
  }
};

TEST(GObjectPtr, LetsGoOfItsReferenceOnceWhenResetMovedOrDestroyed) {
  Finalised f;
  { auto p = adopt(f.make()); }
  EXPECT_EQ(f.count, 1);

  auto a = adopt(f.make());
  auto b = std::move(a);
  EXPECT_EQ(f.count, 1);
  b.reset();
  EXPECT_EQ(f.count, 2);

  // a second owner through a reference of its own
  auto first = adopt(f.make());
  auto second = adopt(G_OBJECT(g_object_ref(first.get())));
  first.reset();
  EXPECT_EQ(f.count, 2);
  second.reset();
  EXPECT_EQ(f.count, 3);

  GObjectPtr<GObject> empty;  // nothing to let go of
}

TEST(GErrorPtr, HoldsWhatACallFilledInAndGivesItsMessage) {
  GErrorPtr none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.message("fallback"), "fallback");

  GErrorPtr err;
  g_set_error_literal(err.out(), G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file");
  EXPECT_TRUE(err);
  EXPECT_EQ(err.message("fallback"), "no such file");
  // filled a second time: the first error is freed, not leaked (the leak check would say so)
  g_set_error_literal(err.out(), G_IO_ERROR, G_IO_ERROR_FAILED, "second");
  EXPECT_EQ(err.message("fallback"), "second");

  // a real call that fails
  GErrorPtr real;
  gchar* contents = nullptr;
  EXPECT_FALSE(g_file_get_contents("/nonexistent/zdv", &contents, nullptr, real.out()));
  EXPECT_TRUE(real);
  EXPECT_NE(real.message("").find("nonexistent"), std::string::npos);
}

TEST(GVariantPtr, SinksAndReleasesAFloatingVariant) {
  GVariantPtr v(g_variant_ref_sink(g_variant_new("(s)", "address")));
  const char* text = nullptr;
  g_variant_get(v.get(), "(&s)", &text);
  EXPECT_STREQ(text, "address");
}

}  // namespace
