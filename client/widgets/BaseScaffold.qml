// The short form of the page frame that settings pages use: title, actions and body.
import QtQuick

CommonScaffold {}
