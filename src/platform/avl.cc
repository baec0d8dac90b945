// SPDX-License-Identifier: Apache-2.0
/*
 * AVL tree operations.
 *
 * Every node keeps its depth (a leaf has depth 1, a missing child counts 0).
 * After an insertion or a removal, the nodes on the path from the change up
 * to the anchor get their depth recomputed and, where the two subtrees differ
 * by two, are rotated back into balance. The anchor is the node without a
 * parent; its first child is the root, and it is never rebalanced itself.
 */
#include "platform/avl.h"

using Tarnic::Avl_node_base;

static unsigned char depth_of(Avl_node_base const *node) { return node ? node->depth() : 0; }

void Avl_node_base::_update_depth()
{
    unsigned char const d0 = depth_of(_child[0]), d1 = depth_of(_child[1]);
    _depth = (unsigned char)((d0 > d1 ? d0 : d1) + 1);
}

int Avl_node_base::_balance() const { return int(depth_of(_child[1])) - int(depth_of(_child[0])); }

Avl_node_base *&Avl_node_base::_slot_in_parent()
{
    return _parent->_child[_parent->_child[1] == this ? 1 : 0];
}

Avl_node_base *Avl_node_base::_rotate(unsigned side)
{
    Avl_node_base *const lifted = _child[side];
    Avl_node_base *const inner  = lifted->_child[!side];

    /* the lifted node's inner subtree changes sides and becomes ours */
    _child[side] = inner;
    if (inner) inner->_parent = this;

    /* the lifted node takes our place, we become its child */
    _slot_in_parent()     = lifted;
    lifted->_parent       = _parent;
    lifted->_child[!side] = this;
    _parent               = lifted;

    _update_depth();
    lifted->_update_depth();
    return lifted;
}

Avl_node_base *Avl_node_base::_rebalance()
{
    _update_depth();

    int const balance = _balance();
    if (balance >= -1 && balance <= 1) return this;

    /* the heavy side, and its child leaning the other way needs a first rotation */
    unsigned const heavy       = balance > 0 ? 1 : 0;
    Avl_node_base *const child = _child[heavy];
    if ((heavy ? -child->_balance() : child->_balance()) > 0) child->_rotate(!heavy);

    return _rotate(heavy);
}

void Avl_node_base::_rebalance_path(Avl_node_base *node)
{
    while (node && node->_parent) node = node->_rebalance()->_parent;
}

void Avl_node_base::insert(Avl_node_base *node, Policy &policy)
{
    if (!node || node == this) return;

    node->_child[0] = node->_child[1] = nullptr;
    node->_depth                      = 1;

    /* descend from the root, the anchor's first child */
    Avl_node_base *parent = this;
    unsigned side         = 0;
    for (Avl_node_base *cur = _child[0]; cur; cur = cur->_child[side]) {
        parent = cur;
        side   = policy.higher(cur, node) ? 1 : 0;
    }

    parent->_child[side] = node;
    node->_parent        = parent;

    _rebalance_path(parent);
}

void Avl_node_base::remove(Policy &)
{
    /* not in a tree (or the anchor itself) */
    if (!_parent) return;

    Avl_node_base *start = nullptr;

    if (_child[0] && _child[1]) {

        /* the successor, the lowest node of the second subtree, takes our place */
        Avl_node_base *succ = _child[1];
        while (succ->_child[0]) succ = succ->_child[0];

        /* unlink the successor; it has no first child */
        Avl_node_base *const succ_parent = succ->_parent;
        succ->_slot_in_parent()          = succ->_child[1];
        if (succ->_child[1]) succ->_child[1]->_parent = succ_parent;

        /* rebalancing starts where the successor was taken away */
        start = succ_parent == this ? succ : succ_parent;

        succ->_child[0] = _child[0];
        succ->_child[1] = _child[1];
        succ->_depth    = _depth;
        for (Avl_node_base *c : succ->_child)
            if (c) c->_parent = succ;

        succ->_parent     = _parent;
        _slot_in_parent() = succ;

    } else {

        /* at most one child: it moves up into our place */
        Avl_node_base *const only = _child[0] ? _child[0] : _child[1];
        _slot_in_parent()         = only;
        if (only) only->_parent = _parent;
        start = _parent;
    }

    _child[0] = _child[1] = nullptr;
    _parent               = nullptr;
    _depth                = 1;

    _rebalance_path(start);
}
