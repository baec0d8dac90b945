// SPDX-License-Identifier: Apache-2.0
#include "platform/avl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

namespace {

struct Node : Tarnic::Avl_node<Node>
{
    unsigned key;
    bool in_tree = false;

    explicit Node(unsigned k) : key(k) {}

    bool higher(Node const *other) const { return key < other->key; }
};

/*
 * Checks the subtree below `node`: every stored depth is the real height, the
 * two subtrees of each node differ by at most one, and the keys are in order.
 * Appends the keys in order to `keys` and returns the subtree's height.
 */
unsigned check(Node const *node, std::vector<unsigned> &keys)
{
    if (!node) return 0;
    unsigned const h0 = check(node->child(0), keys);
    keys.push_back(node->key);
    unsigned const h1 = check(node->child(1), keys);

    EXPECT_EQ(node->depth(), std::max(h0, h1) + 1) << "key " << node->key;
    EXPECT_LE(h0 > h1 ? h0 - h1 : h1 - h0, 1u) << "unbalanced at key " << node->key;
    return std::max(h0, h1) + 1;
}

/* the tree holds exactly `expected` (a multiset, sorted here) and is balanced */
void expect_tree(Tarnic::Avl_tree<Node> const &tree, std::vector<unsigned> expected)
{
    std::vector<unsigned> keys;
    unsigned const height = check(tree.first(), keys);
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(keys, expected);

    /* an AVL tree of n nodes is at most about 1.44 log2(n + 2) high */
    double const bound = 1.4405 * std::log2(double(expected.size()) + 2.0);
    EXPECT_LE(double(height), bound) << expected.size() << " nodes";
}

} /* anonymous namespace */

TEST(Avl, stays_balanced_through_random_inserts_and_removes)
{
    std::mt19937 random(4711);
    std::vector<std::unique_ptr<Node>> nodes;
    for (unsigned i = 0; i < 400; i++) nodes.push_back(std::make_unique<Node>(random() % 300));

    Tarnic::Avl_tree<Node> tree;
    std::vector<unsigned> present;

    for (unsigned step = 0; step < 3000; step++) {
        Node &node = *nodes[random() % nodes.size()];
        if (node.in_tree) {
            tree.remove(&node);
            present.erase(std::find(present.begin(), present.end(), node.key));
        } else {
            tree.insert(&node);
            present.push_back(node.key);
        }
        node.in_tree = !node.in_tree;

        expect_tree(tree, present);
        if (HasFatalFailure() || HasFailure()) {
            ADD_FAILURE() << "after step " << step;
            return;
        }
    }
}

TEST(Avl, ascending_and_descending_inserts_stay_shallow)
{
    for (bool ascending : {true, false}) {
        std::vector<std::unique_ptr<Node>> nodes;
        std::vector<unsigned> keys;
        Tarnic::Avl_tree<Node> tree;
        for (unsigned i = 0; i < 1023; i++) {
            unsigned const key = ascending ? i : 1023 - i;
            nodes.push_back(std::make_unique<Node>(key));
            tree.insert(nodes.back().get());
            keys.push_back(key);
        }
        expect_tree(tree, keys);
        /* 1023 nodes in order fill a perfect tree of height 10 */
        EXPECT_EQ(tree.first()->depth(), 10u) << (ascending ? "ascending" : "descending");

        /* removing every root in turn keeps it balanced down to empty */
        while (Node *root = tree.first()) {
            tree.remove(root);
            keys.erase(std::find(keys.begin(), keys.end(), root->key));
            expect_tree(tree, keys);
            if (HasFailure()) return;
        }
    }
}

TEST(Avl, removed_node_can_be_inserted_again_and_double_remove_is_harmless)
{
    Node a(1), b(2), c(3);
    Tarnic::Avl_tree<Node> tree;
    tree.insert(&a);
    tree.insert(&b);
    tree.insert(&c);

    tree.remove(&b);
    tree.remove(&b);
    expect_tree(tree, {1, 3});

    tree.insert(&b);
    expect_tree(tree, {1, 2, 3});

    Node lone(9);
    tree.remove(&lone); /* never inserted */
    expect_tree(tree, {1, 2, 3});
}
