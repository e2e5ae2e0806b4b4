#pragma once

// Comparison of two list values for YLinkedList::sort. The list exchanges a
// neighbouring pair (a before b) when compare(a, b) is negative, so after the
// sort compare(a, b) >= 0 for every neighbouring pair in list order.
template <class TArg>
class YSorter
{
public:
    virtual int compare(TArg a, TArg b) = 0;
    virtual ~YSorter() = default;
};
