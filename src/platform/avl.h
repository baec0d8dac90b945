// SPDX-License-Identifier: Apache-2.0
/*
 * Intrusive balanced search tree (AVL).
 *
 * A node embeds Avl_node_base; the tree orders nodes by a comparison the
 * node type gives: `bool higher(T const *other) const`, true when `other`
 * belongs into the second (higher) subtree. insert and remove rebalance so
 * that subtree heights differ by at most one. No allocation, no locks: the
 * owner of the tree serialises access.
 */
#pragma once

#include "platform/exception.h"

namespace Tarnic {

class TARNIC_EXPORT Avl_node_base : Noncopyable
{
public:
    /* decides the side of a new node relative to an existing one */
    struct Policy : Interface
    {
        /* true when `new_node` goes into the second subtree of `old_node` */
        virtual bool higher(Avl_node_base const *old_node, Avl_node_base const *new_node) const = 0;
    };

protected:
    Avl_node_base *_child[2]{}; /* first (lower) and second (higher) */
    Avl_node_base *_parent = nullptr;
    unsigned char _depth   = 1;

private:
    /* depth from the children's depths */
    void _update_depth();

    /* the second child's depth minus the first child's */
    int _balance() const;

    /* lift child[side] into this node's place; returns the lifted node */
    Avl_node_base *_rotate(unsigned side);

    /* restore the AVL condition at this node; returns the subtree's new root */
    Avl_node_base *_rebalance();

    /* rebalance every node from `node` up to, not including, the anchor */
    static void _rebalance_path(Avl_node_base *node);

    /* the slot of this node in its parent */
    Avl_node_base *&_slot_in_parent();

public:
    Avl_node_base() = default;

    /*
     * Insert `node` below this node, which is the anchor of a tree: the
     * anchor holds no data, its first child is the root, and the policy is
     * never asked about the anchor itself.
     */
    void insert(Avl_node_base *node, Policy &policy);

    /* remove this node from its tree */
    void remove(Policy &policy);

    Avl_node_base *child(unsigned side) const { return _child[side ? 1 : 0]; }
    unsigned char depth() const { return _depth; }
};

template <typename NT>
class Avl_node : public Avl_node_base
{
public:
    NT *child(unsigned side) const { return static_cast<NT *>(Avl_node_base::child(side)); }
};

/*
 * Tree of NT nodes. NT provides `bool higher(NT const *other) const`.
 * The anchor is a node that never holds data: its first child is the root.
 */
template <typename NT>
class Avl_tree : Noncopyable
{
private:
    struct Policy : Avl_node_base::Policy
    {
        bool higher(Avl_node_base const *old_node, Avl_node_base const *new_node) const override
        {
            return static_cast<NT const *>(old_node)->higher(static_cast<NT const *>(new_node));
        }
    };

    Avl_node_base _anchor{};
    Policy _policy{};

public:
    void insert(NT *node) { _anchor.insert(node, _policy); }
    void remove(NT *node) { node->remove(_policy); }

    NT *first() const { return static_cast<NT *>(_anchor.child(0)); }
};

} /* namespace Tarnic */
