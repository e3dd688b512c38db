#include "app/failurereport.h"
#include "app/form1.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    InstallFailureReport();
    TForm1 form;
    form.show();
    return app.exec();
}
