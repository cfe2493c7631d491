// A GTK 3 window with one text entry, for the typing tests: it says
// "focused" on standard output when the entry has the keyboard, and then
// "text:" followed by the entry's whole text after every change.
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

void changed(GtkEditable* entry, gpointer) { printLine("text:", gtk_entry_get_text(GTK_ENTRY(entry))); }

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "qmz-gtk-entry");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 80);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(entry, "focus-in-event", G_CALLBACK(focusedIn), nullptr);
  g_signal_connect(entry, "changed", G_CALLBACK(changed), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
