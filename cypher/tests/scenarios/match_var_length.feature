Feature: Variable-length expansion and distinct reach

  Scenario: A two-hop range over a triangle
    Given an empty graph
    And having executed:
      """
      CREATE (a:A {name: 'a'})-[:T {id: 1}]->(b {name: 'b'})-[:T {id: 2}]->(c {name: 'c'})-[:T {id: 3}]->(a)
      """
    When executing query:
      """
      MATCH (a:A)-[r:T*2..2]->(x) RETURN [rel IN r | rel.id] AS ids, x.name AS x
      """
    Then the result should be, in any order:
      | ids    | x   |
      | [1, 2] | 'c' |

  Scenario: A lower bound of zero matches the start node with no relationships
    Given an empty graph
    And having executed:
      """
      CREATE (a:A {name: 'a'})-[:T]->({name: 'b'})
      """
    When executing query:
      """
      MATCH (a:A)-[r:T*0..1]->(x) RETURN size(r) AS hops, x.name AS x
      """
    Then the result should be, in any order:
      | hops | x   |
      | 0    | 'a' |
      | 1    | 'b' |

  Scenario: A range without an upper bound stops at 30 hops
    Given an empty graph
    And having executed:
      """
      CREATE (s:S {i: 0}) WITH s
      UNWIND range(1, 35) AS i CREATE (:N {i: i})
      """
    And having executed:
      """
      MATCH (a), (b) WHERE b.i = a.i + 1 CREATE (a)-[:NEXT]->(b)
      """
    When executing query:
      """
      MATCH (s:S)-[:NEXT*]->(x) WHERE x.i >= 29 RETURN x.i AS far
      """
    Then the result should be, in any order:
      | far |
      | 29  |
      | 30  |

  Scenario: A range without an upper bound stops at the same hop in MATCH and in subqueries
    Given an empty graph
    And having executed:
      """
      CREATE (s:S {i: 0}) WITH s
      UNWIND range(1, 35) AS i CREATE (:N {i: i})
      """
    And having executed:
      """
      MATCH (a), (b) WHERE b.i = a.i + 1 CREATE (a)-[:NEXT]->(b)
      """
    When executing query:
      """
      MATCH (s:S)
      OPTIONAL MATCH (s)-[:NEXT*]->(x)
      WITH s, count(x) AS matched
      RETURN matched,
             COUNT { (s)-[:NEXT*]->() } AS counted,
             size([(s)-[:NEXT*]->(e) | e]) AS comprehended,
             EXISTS { (s)-[:NEXT*]->(:N {i: 30}) } AS reaches_30,
             EXISTS { (s)-[:NEXT*]->(:N {i: 31}) } AS reaches_31,
             EXISTS { MATCH (s)-[:NEXT*]->(e:N) WHERE e.i = 12 RETURN e } AS reaches_12
      """
    Then the result should be, in any order:
      | matched | counted | comprehended | reaches_30 | reaches_31 | reaches_12 |
      | 30      | 30      | 30           | true       | false      | true       |

  Scenario: A path passes a node twice but never a relationship twice
    Given an empty graph
    And having executed:
      """
      CREATE (a:A {name: 'a'})-[:T {id: 1}]->(b {name: 'b'})-[:T {id: 2}]->(a)
      """
    When executing query:
      """
      MATCH (a:A)-[r:T*1..5]->(x) RETURN [rel IN r | rel.id] AS ids, x.name AS x
      """
    Then the result should be, in any order:
      | ids    | x   |
      | [1]    | 'b' |
      | [1, 2] | 'a' |

  Scenario: A path holding a relationship of another variable of the pattern is skipped
    Given an empty graph
    And having executed:
      """
      CREATE (a:A {name: 'a'})-[:T {id: 1}]->(b:B {name: 'b'})-[:T {id: 2}]->(c {name: 'c'})
      """
    When executing query:
      """
      MATCH (b:B)<-[r1:T]-(a)-[r:T*1..2]->(x) RETURN [rel IN r | rel.id] AS ids, x.name AS x
      """
    Then the result should be empty

  Scenario: A bound end variable is overwritten by each path's end
    Given an empty graph
    And having executed:
      """
      CREATE (a:A {name: 'a'})-[:T]->(b:B {name: 'b'})-[:T]->(c:C {name: 'c'})
      """
    When executing query:
      """
      MATCH (a:A), (c:C) MATCH (a)-[r:T*1..2]->(c) RETURN c.name AS c, size(r) AS hops
      """
    Then the result should be, in any order:
      | c   | hops |
      | 'c' | 2    |

  Scenario: Distinct ends over a cycle return the start node once
    Given an empty graph
    And having executed:
      """
      CREATE (a:A {name: 'a'})-[:T]->(b:B {name: 'b'})-[:T]->(a)
      """
    When executing query:
      """
      MATCH (a:A)-[:T*1..3]->(x) RETURN DISTINCT x.name AS x
      """
    Then the result should be, in any order:
      | x   |
      | 'b' |
      | 'a' |

  Scenario: Distinct ends from two starts that reach the same node
    Given an empty graph
    And having executed:
      """
      CREATE (:S {name: 's1'})-[:T]->(m:M {name: 'm'}), (:S {name: 's2'})-[:T]->(m), (m)-[:T]->(:E {name: 'e'})
      """
    When executing query:
      """
      MATCH (s:S)-[:T*1..2]->(x) RETURN DISTINCT x.name AS x
      """
    Then the result should be, in any order:
      | x   |
      | 'm' |
      | 'e' |

  Scenario: Distinct ends with a label of the end node that the graph does not know
    Given an empty graph
    And having executed:
      """
      CREATE (:S)-[:T]->(:M)
      """
    When executing query:
      """
      MATCH (s:S)-[:T*1..2]->(x:Martian) RETURN DISTINCT x
      """
    Then the result should be empty

  Scenario: Distinct ends filtered by a predicate that reads the start row
    Given an empty graph
    And having executed:
      """
      CREATE (s:S {lim: 2})-[:T]->(:M {v: 1})-[:T]->(:M {v: 3})
      """
    When executing query:
      """
      MATCH (s:S)-[:T*1..2]->(x) WHERE x.v < s.lim RETURN DISTINCT x.v AS v
      """
    Then the result should be, in any order:
      | v |
      | 1 |

  Scenario: Distinct ends of a range starting at zero include the start node
    Given an empty graph
    And having executed:
      """
      CREATE (:S {name: 's'})-[:T]->(:M {name: 'm'})
      """
    When executing query:
      """
      MATCH (s:S)-[:T*0..1]->(x) RETURN DISTINCT x.name AS x
      """
    Then the result should be, in any order:
      | x   |
      | 's' |
      | 'm' |

  Scenario: Distinct ends in a write query
    Given an empty graph
    And having executed:
      """
      CREATE (:S)-[:T]->(:M {name: 'm'})-[:T]->(:M {name: 'n'})
      """
    When executing query:
      """
      MATCH (s:S)-[:T*1..2]->(x) WITH DISTINCT x SET x.seen = true RETURN x.name AS x
      """
    Then the result should be, in any order:
      | x   |
      | 'm' |
      | 'n' |
