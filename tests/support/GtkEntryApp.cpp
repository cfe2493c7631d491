// A GTK 3 window with one text entry, for the typing tests: it says
// "focused" on standard output when the entry has the keyboard, then
// "text:" followed by the entry's whole text after every change, "enter"
// when Return is pressed in it, and
// "accelerator:" followed by the shortcut's name when one of the window's
// accelerators (Control+Shift+T, Control+Q, Control+comma, Control+period,
// Control+1, Control+slash, Control+semicolon, Control+bracketleft,
// Control+minus) fires.
#include <gtk/gtk.h>

#include <cstdio>

namespace {

void printLine(const char* prefix, const char* text) {
  std::printf("%s%s\n", prefix, text);
  std::fflush(stdout);
}

gboolean focusedIn(GtkWidget*, GdkEvent*, gpointer) {
  printLine("focused", "");
  return FALSE;
}

void activated(GtkEntry*, gpointer) { printLine("enter", ""); }

void changed(GtkEditable* entry, gpointer) { printLine("text:", gtk_entry_get_text(GTK_ENTRY(entry))); }

gboolean accelerated(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer name) {
  printLine("accelerator:", static_cast<const char*>(name));
  return TRUE;
}

void addAccelerator(GtkAccelGroup* group, guint keyval, GdkModifierType modifiers, const char* name) {
  GClosure* closure = g_cclosure_new(G_CALLBACK(accelerated), const_cast<char*>(name), nullptr);
  gtk_accel_group_connect(group, keyval, modifiers, GtkAccelFlags(0), closure);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "qmz-gtk-entry");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 80);
  GtkAccelGroup* accelerators = gtk_accel_group_new();
  addAccelerator(accelerators, GDK_KEY_t, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK), "ctrl+shift+t");
  addAccelerator(accelerators, GDK_KEY_q, GDK_CONTROL_MASK, "ctrl+q");
  addAccelerator(accelerators, GDK_KEY_comma, GDK_CONTROL_MASK, "ctrl+comma");
  addAccelerator(accelerators, GDK_KEY_period, GDK_CONTROL_MASK, "ctrl+period");
  addAccelerator(accelerators, GDK_KEY_1, GDK_CONTROL_MASK, "ctrl+1");
  addAccelerator(accelerators, GDK_KEY_slash, GDK_CONTROL_MASK, "ctrl+slash");
  addAccelerator(accelerators, GDK_KEY_semicolon, GDK_CONTROL_MASK, "ctrl+semicolon");
  addAccelerator(accelerators, GDK_KEY_bracketleft, GDK_CONTROL_MASK, "ctrl+bracketleft");
  addAccelerator(accelerators, GDK_KEY_minus, GDK_CONTROL_MASK, "ctrl+minus");
  gtk_window_add_accel_group(GTK_WINDOW(window), accelerators);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(entry, "focus-in-event", G_CALLBACK(focusedIn), nullptr);
  g_signal_connect(entry, "changed", G_CALLBACK(changed), nullptr);
  g_signal_connect(entry, "activate", G_CALLBACK(activated), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
