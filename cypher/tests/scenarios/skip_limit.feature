Feature: SKIP and LIMIT

  Scenario: SKIP then LIMIT pages the rows
    Given an empty graph
    When executing query:
      """
      UNWIND range(1, 10) AS x RETURN x SKIP 2 LIMIT 3
      """
    Then the result should be, in order:
      | x |
      | 3 |
      | 4 |
      | 5 |

  Scenario: LIMIT 0 gives no rows
    Given an empty graph
    When executing query:
      """
      UNWIND range(1, 3) AS x RETURN x LIMIT 0
      """
    Then the result should be empty

  Scenario: SKIP past the end gives no rows, SKIP 0 gives all
    Given an empty graph
    When executing query:
      """
      UNWIND range(1, 3) AS x WITH x SKIP 5 RETURN x
      """
    Then the result should be empty

  Scenario: SKIP 0 passes every row
    Given an empty graph
    When executing query:
      """
      UNWIND range(1, 3) AS x RETURN x SKIP 0
      """
    Then the result should be, in order:
      | x |
      | 1 |
      | 2 |
      | 3 |

  Scenario: A limit above a limit passes the smaller count
    Given an empty graph
    When executing query:
      """
      UNWIND range(1, 10) AS x WITH x LIMIT 5 RETURN x LIMIT 2
      """
    Then the result should be, in order:
      | x |
      | 1 |
      | 2 |

  Scenario: The count comes from a parameter
    Given an empty graph
    And parameters are:
      | n | 2 |
    When executing query:
      """
      UNWIND range(1, 10) AS x RETURN x LIMIT $n
      """
    Then the result should be, in order:
      | x |
      | 1 |
      | 2 |

  Scenario: A negative parameter count is refused
    Given an empty graph
    And parameters are:
      | n | -1 |
    When executing query:
      """
      UNWIND range(1, 10) AS x RETURN x LIMIT $n
      """
    Then a ArgumentError should be raised at runtime: NegativeIntegerArgument

  Scenario: A float parameter count is a type error
    Given an empty graph
    And parameters are:
      | n | 1.5 |
    When executing query:
      """
      UNWIND range(1, 10) AS x RETURN x SKIP $n
      """
    Then a TypeError should be raised at runtime: InvalidArgumentType

  Scenario: A null parameter count is a type error
    Given an empty graph
    And parameters are:
      | n | null |
    When executing query:
      """
      UNWIND range(1, 10) AS x RETURN x LIMIT $n
      """
    Then a TypeError should be raised at runtime: InvalidArgumentType

  Scenario: A limit over writes runs every write
    Given an empty graph
    When executing query:
      """
      UNWIND range(1, 5) AS i CREATE (:T {i: i}) RETURN i LIMIT 2
      """
    Then the result should be, in order:
      | i |
      | 1 |
      | 2 |
    And the side effects should be:
      | +nodes      | 5 |
      | +labels     | 1 |
      | +properties | 5 |

  Scenario: LIMIT 0 over a write still writes
    Given an empty graph
    When executing query:
      """
      CREATE (n) RETURN n LIMIT 0
      """
    Then the result should be empty
    And the side effects should be:
      | +nodes | 1 |

  Scenario: A limit over a chain of relationships stops at its count
    Given an empty graph
    And having executed:
      """
      CREATE (a:A {n: 'a'})-[:T]->(b:B {n: 'b'}), (b)-[:T]->(:C {n: 'c1'}), (b)-[:T]->(:C {n: 'c2'}),
             (b)-[:T]->(:C {n: 'c3'})
      """
    When executing query:
      """
      MATCH (a:A)-[r1:T]->(b)-[r2:T]->(c) RETURN c.n AS n LIMIT 2
      """
    Then the result should be, in any order:
      | n    |
      | 'c1' |
      | 'c2' |
    When executing query:
      """
      MATCH (a:A)-[r1:T]->(b)-[r2:T]->(c) RETURN c.n AS n LIMIT 0
      """
    Then the result should be empty

  Scenario: A chain under a limit never goes back over the relationship it came by
    Given an empty graph
    And having executed:
      """
      CREATE (:A)-[:T]->(:B)
      """
    When executing query:
      """
      MATCH (a:A)-[r1]-(b)-[r2]-(c) RETURN c LIMIT 5
      """
    Then the result should be empty

  Scenario: A loop on the chain under a limit is followed once
    Given an empty graph
    And having executed:
      """
      CREATE (:A)-[:T]->(b:B), (b)-[:L]->(b)
      """
    When executing query:
      """
      MATCH (a:A)-[r1]-(b)-[r2]-(c) RETURN type(r2) AS t, labels(c) AS l LIMIT 10
      """
    Then the result should be, in any order:
      | t   | l     |
      | 'L' | ['B'] |

  Scenario: A hop with several types under a limit tries them in the order written
    Given an empty graph
    And having executed:
      """
      CREATE (a:A)-[:T]->(b:B), (b)-[:T]->(:C {n: 't'}), (b)-[:U]->(:C {n: 'u'})
      """
    When executing query:
      """
      MATCH (a:A)-[:T]->(b)-[r:U|T]->(c) RETURN c.n AS n LIMIT 1
      """
    Then the result should be, in order:
      | n   |
      | 'u' |
    When executing query:
      """
      MATCH (a:A)-[:T]->(b)-[r:T|U]->(c) RETURN c.n AS n LIMIT 1
      """
    Then the result should be, in order:
      | n   |
      | 't' |

  Scenario: Relationships of a variable-length part are not used again by the chain under a limit
    Given an empty graph
    And having executed:
      """
      CREATE (p:P)-[:T]->(q:Q), (q)-[:T]->(p)
      """
    When executing query:
      """
      MATCH (x:P)-[rs:T*1]->(a)-[r1:T]->(b)-[r2:T]->(c) RETURN c LIMIT 5
      """
    Then the result should be empty

  Scenario: A chain under a limit that closes on a bound node ends only there
    Given an empty graph
    And having executed:
      """
      CREATE (a:A)-[:T]->(b:B), (b)-[:T]->(:C {n: 1}), (b)-[:T]->(:C {n: 2})
      """
    When executing query:
      """
      MATCH (c:C {n: 2}) MATCH (a:A)-[:T]->(b)-[:T]->(c) RETURN c.n AS n LIMIT 5
      """
    Then the result should be, in any order:
      | n |
      | 2 |
