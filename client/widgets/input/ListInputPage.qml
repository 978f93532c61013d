// The editing page of a list of texts; closes with the edited list.
import QtQuick

InputPage {
    isMap: false
}
