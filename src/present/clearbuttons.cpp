/*
 * Clears Memo1 when the sender's Tag is 1 and Memo3 when it is 2; any other Tag, or none, does
 * nothing.
 */
#include "app/form1.h"
#include "present/receivememo.h"

void TForm1::Button5Click(QObject *Sender)
{
    switch (Sender->property("Tag").toInt()) {
    case 1:
        Memo1->clear();
        break;
    case 2:
        Memo3->clear();
        break;
    default:
        break;
    }
}
