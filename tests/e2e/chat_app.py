#!/usr/bin/python3
"""A small GTK 3 window standing in for the ChatGPT app in tests: its buttons change on command.

Commands come one per line on standard input; each is answered with "done <command>" on standard output
once applied, and "ready" is printed when the window is shown.
  buttons|Label|-Disabled label   replaces the buttons (a leading "-" makes one insensitive)
  relabel|Label                   changes the first button's label in place
  dialog                          opens a dialog with an "Approve" button
  close-dialog                    closes it
  labels N                        adds N labels, in groups of twenty as conversation views nest them
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

window = Gtk.Window(title="Chat")
window.set_default_size(400, 600)
outer = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
window.add(outer)
buttons = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
outer.add(buttons)
scrolled = Gtk.ScrolledWindow()
scrolled.set_vexpand(True)
lines = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
scrolled.add(lines)
outer.add(scrolled)
dialog = None


def show_buttons(labels):
    for child in buttons.get_children():
        buttons.remove(child)
    for label in labels:
        button = Gtk.Button(label=label.lstrip("-"))
        button.set_sensitive(not label.startswith("-"))
        buttons.add(button)
    buttons.show_all()


def command(line):
    global dialog
    words = line.split("|")
    name = words[0].split(" ")[0]
    if name == "buttons":
        show_buttons(words[1:])
    elif name == "relabel":
        buttons.get_children()[0].set_label(words[1])
    elif name == "dialog":
        dialog = Gtk.Dialog(title="Permission", transient_for=window)
        dialog.add_button("Approve", Gtk.ResponseType.OK)
        dialog.show_all()
    elif name == "close-dialog" and dialog is not None:
        dialog.destroy()
        dialog = None
    elif name == "labels":
        group = None
        for index in range(int(words[0].split(" ")[1])):
            if index % 20 == 0:
                group = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
                lines.add(group)
            group.add(Gtk.Label(label="line %d" % index))
        lines.show_all()
    print("done " + name, flush=True)


def readable(channel, condition):
    line = sys.stdin.readline()
    if not line:
        Gtk.main_quit()
        return False
    command(line.strip())
    return True


GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP,
                  readable)
window.connect("destroy", Gtk.main_quit)
show_buttons(["Send"])
window.show_all()
print("ready", flush=True)
Gtk.main()
