#include "present/sendarea.h"

#include "present/gbkmemo.h"

QByteArray SendAreaBytes(const GbkMemo *memo)
{
    return memo->text();
}
